/* The few Winsock calls the driver makes, declared here: the driver's DDK
 * headers and winsock2.h cannot share a translation unit. The names are
 * bound to ws2_32.dll's exports by asm labels, so the i686 build links to
 * their stdcall-decorated import symbols. */
#ifndef VELMORA_WINE_DRIVER_WINSOCK_CALLS_H
#define VELMORA_WINE_DRIVER_WINSOCK_CALLS_H

typedef ULONG_PTR VSOCKET;
#define VINVALID_SOCKET ((VSOCKET)~(ULONG_PTR)0)
#define VAF_INET 2
#define VSOCK_STREAM 1
#define VIPPROTO_TCP 6
#define VTCP_NODELAY 1
#define VSOL_SOCKET 0xffff
#define VSO_RCVTIMEO 0x1006
#define VSD_BOTH 2

typedef struct VSOCKADDR_IN {
  short sin_family;
  USHORT sin_port; /* network order */
  ULONG sin_addr;  /* network order */
  char zero[8];
} VSOCKADDR_IN;

#if defined(_WIN64)
#define VELMORA_WS(name, bytes) __asm__(#name)
#else
#define VELMORA_WS(name, bytes) __asm__("_" #name "@" #bytes)
#endif

int __stdcall vWSAStartup(USHORT version, void* data)
    VELMORA_WS(WSAStartup, 8);
int __stdcall vWSACleanup(void) VELMORA_WS(WSACleanup, 0);
VSOCKET __stdcall vsocket(int af, int type, int protocol)
    VELMORA_WS(socket, 12);
int __stdcall vconnect(VSOCKET s, const VSOCKADDR_IN* name, int length)
    VELMORA_WS(connect, 12);
int __stdcall vsend(VSOCKET s, const char* data, int length, int flags)
    VELMORA_WS(send, 16);
int __stdcall vrecv(VSOCKET s, char* data, int length, int flags)
    VELMORA_WS(recv, 16);
int __stdcall vsetsockopt(VSOCKET s, int level, int name, const char* value,
                                int length) VELMORA_WS(setsockopt, 20);
int __stdcall vshutdown(VSOCKET s, int how) VELMORA_WS(shutdown, 8);
int __stdcall vclosesocket(VSOCKET s) VELMORA_WS(closesocket, 4);

#endif
