/* The Wine bus driver: one child device per board the native server lists,
 * each with an interface of the driver's class, and the library's
 * device-control requests on it forwarded over the wire (wire.h). Wine loads
 * it in winedevice.exe, an ordinary Wine process, so Winsock reaches the
 * server; README.md says how it is registered. Wine hands the driver one
 * request at a time on one thread, so every request on a board is pended and
 * answered by that open file's own worker thread. */
#include <ntddk.h>

#include "wire.h"
#include "winsock_calls.h"

/* The bytes lie in memory as V, e, l, m on little-endian x86, so the pool tag reads "Velm" in a
   dump. */
#define TAG ((ULONG)'V' | (ULONG)'e' << 8 | (ULONG)'l' << 16 | (ULONG)'m' << 24)
#define SERVER_TIMEOUT_SLACK_MS 5000u
#define DEFAULT_TIMEOUT_S 10u
#define RECONNECT_DELAY_MS 200
#define IOCTL_GET_USB_ADDRESS 0x220010u
#define IOCTL_GET_ENDPOINT_COUNT 0x220014u
#define IOCTL_CONTROL_TRANSFER 0x220020u
#define IOCTL_DIRECT_TRANSFER 0x22004Bu
/* Smallest input that TimeoutMs and Forward will look into. They read bytes 8 to 11 and byte 13,
   and a shorter input is forwarded without being inspected. */
#define REQUEST_BLOCK_SIZE 38u

/* {D2958CFD-F0E1-4752-8AFF-06D5B4411024}: platform/driver_protocol.h */
static const GUID kInterfaceClass = {
    0xD2958CFDu, 0xF0E1, 0x4752, {0x8A, 0xFF, 0x06, 0xD5, 0xB4, 0x41, 0x10, 0x24}};

typedef struct Child Child;

typedef struct Bus {
  /* Must stay the first field here and in Child: the dispatch routines read the first int of any
     device extension to tell the two apart, before they know which type it is. */
  int is_bus;
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  /* The children. An auto-reset event, not a KMUTEX: Wine 8 loses a
   * mutex's release when another thread has begun to wait for it, and the
   * watcher then waits for ever (seen when Wine's PnP thread asked for the
   * children just as the server's list changed). */
  KEVENT lock;
  Child* children;
  volatile LONG stopping;
  volatile VSOCKET watch; /* the bus connection, shut to stop the watcher */
  KEVENT watcher_done;
} Bus;

struct Child {
  int is_bus;
  PDEVICE_OBJECT self;
  Bus* bus;
  Child* next;
  WireBoard board;
  char instance[VELMORA_WIRE_MAX_INSTANCE + 1];
  int reported; /* the server lists it */
  /* Set once by DisableInterface and not cleared again. A removed child is passed over when boards
     are matched, so a board that comes back after removal gets a new device object. */
  volatile LONG removed;
  /* Filled at the first start and kept. A null Buffer means that no interface was registered yet,
     so there is nothing to disable. */
  UNICODE_STRING link;
};

/* One open file of a child: its own connection and the worker that serves
 * its requests in order. */
typedef struct File {
  Child* child;
  VSOCKET socket;
  /* Also held while a socket is shut for cancelling or taken out of the file to be closed, so that
     a cancel does not shut a handle already closed. */
  KSPIN_LOCK lock; /* queue, current */
  LIST_ENTRY queue;
  PIRP current;          /* in flight on the wire */
  /* Tells the worker that the request in flight was cancelled or its file closed. It is reset each
     time a new request becomes current. */
  volatile LONG cancel_current;
  volatile LONG stopping;
  KEVENT wake;
  KEVENT done;
} File;

/* Host byte order. It stays 0 when no usable port was read, and Connect then fails without making
   a socket. */
static USHORT g_port;

/* --- the wire ------------------------------------------------------------ */

static int SendAll(VSOCKET s, const void* data, ULONG size) {
  const char* p = (const char*)data;
  while (size) {
    const int n = vsend(s, p, size > 0x100000u ? 0x100000 : (int)size, 0);
    if (n <= 0) return 0;
    p += n;
    size -= (ULONG)n;
  }
  return 1;
}

/* Succeeds only when every byte has come. A return of 0 from recv, the peer's orderly close,
   counts as failure just like an error, so a cut-off message is not taken for a whole one. */
static int RecvAll(VSOCKET s, void* data, ULONG size) {
  char* p = (char*)data;
  while (size) {
    const int n = vrecv(s, p, size > 0x100000u ? 0x100000 : (int)size, 0);
    if (n <= 0) return 0;
    p += n;
    size -= (ULONG)n;
  }
  return 1;
}

/* The limit applies to each recv call, not to a whole message: a long body that keeps arriving may
   take longer in total. */
static void SetReceiveTimeout(VSOCKET s, ULONG ms) {
  vsetsockopt(s, VSOL_SOCKET, VSO_RCVTIMEO, (const char*)&ms, sizeof ms);
}

static VSOCKET Connect(void) {
  VSOCKADDR_IN address;
  VSOCKET s;
  const int one = 1;
  if (!g_port) return VINVALID_SOCKET;
  s = vsocket(VAF_INET, VSOCK_STREAM, VIPPROTO_TCP);
  if (s == VINVALID_SOCKET) return s;
  RtlZeroMemory(&address, sizeof address);
  address.sin_family = VAF_INET;
  /* Swaps the port to network order, and the cast drops the bits shifted past 16. Port 8080 is
     0x1F90: 0x1F | 0x1F9000 gives 0x1F901F, cut to 0x901F. */
  address.sin_port = (USHORT)((g_port >> 8) | (g_port << 8));
  address.sin_addr = 0x0100007Fu; /* 127.0.0.1 */
  if (vconnect(s, &address, sizeof address) != 0) {
    vclosesocket(s);
    return VINVALID_SOCKET;
  }
  /* A request goes out as several small sends (header, input, output data). With Nagle's algorithm
     on, the later ones could wait for the acknowledgement of the first. */
  vsetsockopt(s, VIPPROTO_TCP, VTCP_NODELAY, (const char*)&one, sizeof one);
  return s;
}

static void Sleep(LONG ms) {
  LARGE_INTEGER delay;
  /* Negative means relative to now, in units of 100 ns: 200 ms becomes -2,000,000. */
  delay.QuadPart = -10000LL * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

static NTSTATUS StartThread(PKSTART_ROUTINE routine, void* context) {
  HANDLE thread;
  const NTSTATUS status =
      PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, routine, context);
  /* Closing the handle does not end the thread. Nobody keeps a handle to wait on, so each thread
     signals an event of its own (watcher_done, done) when it finishes. */
  if (NT_SUCCESS(status)) ZwClose(thread);
  return status;
}

/* --- wide strings for the IDs ------------------------------------------- */

static WCHAR* PoolString(ULONG chars) {
  WCHAR* s = (WCHAR*)ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), TAG);
  /* The zero fill supplies the terminators: the Put functions write characters only, so callers
     ask for enough room beyond the text. */
  if (s) RtlZeroMemory(s, chars * sizeof(WCHAR));
  return s;
}

static ULONG PutAscii(WCHAR* out, const char* text) {
  ULONG n = 0;
  while (text[n]) {
    /* Going through unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9 becomes
       0x00E9, not 0xFFE9. */
    out[n] = (WCHAR)(unsigned char)text[n];
    ++n;
  }
  return n;
}

static ULONG PutHex4(WCHAR* out, USHORT v) {
  static const char digits[] = "0123456789ABCDEF";
  int i;
  /* Takes the top digit first, with shifts of 12, 8, 4 and 0, and keeps leading zeros: 0x04B4
     gives "04B4". */
  for (i = 0; i < 4; ++i) out[i] = (WCHAR)digits[(v >> (12 - 4 * i)) & 15];
  return 4;
}

/* USB\VID_vvvv&PID_pppp, then `extra` terminators. */
static WCHAR* DeviceId(const Child* child, ULONG extra) {
  /* The text is 8 + 4 + 5 + 4 = 21 characters, so 32 holds it and `extra` is on top of that. */
  WCHAR* s = PoolString(32 + extra);
  ULONG n = 0;
  if (!s) return NULL;
  n += PutAscii(s + n, "USB\\VID_");
  n += PutHex4(s + n, child->board.vid);
  n += PutAscii(s + n, "&PID_");
  n += PutHex4(s + n, child->board.pid);
  return s;
}

/* --- the bus: children from the server's list ---------------------------- */

static void Lock(Bus* bus) { KeWaitForSingleObject(&bus->lock, Executive, KernelMode, FALSE, NULL); }

/* Sets the auto-reset event, which lets one waiter through. The lock is not recursive: a thread
   that calls Lock twice waits for itself. */
static void Unlock(Bus* bus) { KeSetEvent(&bus->lock, IO_NO_INCREMENT, FALSE); }

/* The Child lives in the device extension, so it exists as long as its device object. The caller
   must hold the bus lock, must have checked instance_length against the maximum, and links the
   child into the list itself. */
static Child* NewChild(Bus* bus, const WireBoard* board, const char* instance) {
  PDEVICE_OBJECT pdo;
  Child* child;
  if (!NT_SUCCESS(IoCreateDevice(bus->self->DriverObject, sizeof(Child), NULL, FILE_DEVICE_UNKNOWN,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
    return NULL;
  }
  child = (Child*)pdo->DeviceExtension;
  /* Zeroing leaves is_bus 0, which marks the device as a child for the dispatch routines, and
     link.Buffer null. */
  RtlZeroMemory(child, sizeof *child);
  child->self = pdo;
  child->bus = bus;
  child->board = *board;
  RtlCopyMemory(child->instance, instance, board->instance_length);
  child->instance[board->instance_length] = 0;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return child;
}

static int SameBoard(const Child* child, const WireBoard* board, const char* instance) {
  /* Lengths are compared before the bytes, so an instance that is only the beginning of another
     does not match. RtlCompareMemory returns the number of equal bytes, hence the comparison with
     the length. */
  return child->board.vid == board->vid && child->board.pid == board->pid &&
         child->board.instance_length == board->instance_length &&
         RtlCompareMemory(child->instance, instance, board->instance_length) ==
             board->instance_length;
}

/* Takes the server's list (null: the server is gone, so no boards) and has
 * Wine ask again for the bus's children. */
static void TakeBoards(Bus* bus, const UCHAR* body, ULONG size) {
  Child* child;
  ULONG count = 0, i, at = 4;
  Lock(bus);
  /* Mark and sweep: all children start as unlisted, and the loop below marks those the server
     still names. The others stay in the chain but are left out of the next relations answer, which
     tells PnP they are gone. */
  for (child = bus->children; child; child = child->next) child->reported = 0;
  if (body && size >= 4) RtlCopyMemory(&count, body, 4);
  /* Walks the packed entries, checking each part against the body's size before reading it. A body
     with one board and a 3-character instance moves `at` from 4 to 9 to 12. A truncated or
     overlong entry ends the walk, and the boards before it still count. */
  for (i = 0; i < count; ++i) {
    WireBoard board;
    const char* instance;
    if (at + sizeof board > size) break;
    RtlCopyMemory(&board, body + at, sizeof board);
    at += sizeof board;
    if (at + board.instance_length > size || board.instance_length > VELMORA_WIRE_MAX_INSTANCE) {
      break;
    }
    instance = (const char*)body + at;
    at += board.instance_length;
    for (child = bus->children; child; child = child->next) {
      if (!child->removed && SameBoard(child, &board, instance)) break;
    }
    /* A board listed twice finds the child made for its first entry, so no second device appears. */
    if (!child) {
      child = NewChild(bus, &board, instance);
      /* Without memory for the device this board is skipped, and is tried again when the next list
         comes. */
      if (!child) continue;
      child->next = bus->children;
      bus->children = child;
    }
    child->reported = 1;
  }
  Unlock(bus);
  /* Done after the lock is released, because the query it leads to takes the same lock in
     BusRelationsOf. */
  IoInvalidateDeviceRelations(bus->pdo, BusRelations);
}

static VOID NTAPI WatcherThread(PVOID context) {
  Bus* bus = (Bus*)context;
  while (!bus->stopping) {
    WireHeader header;
    VSOCKET s = Connect();
    if (s != VINVALID_SOCKET) {
      RtlZeroMemory(&header, sizeof header);
      header.kind = kWireWatch;
      bus->watch = s;
      /* Removal sets stopping before it reads watch. If it read watch too early to see this
         socket, this test shuts the connection instead, and the calls below fail rather than wait
         for the server. */
      if (bus->stopping) vshutdown(s, VSD_BOTH);
      if (SendAll(s, &header, sizeof header)) {
        /* No receive timeout is set on this connection, since the server speaks only when its
           boards change. Shutting the socket is what gets a waiting watcher out of here. */
        while (RecvAll(s, &header, sizeof header) && header.kind == kWireBoards &&
               header.size <= VELMORA_WIRE_MAX_BODY) {
          /* The extra byte keeps the allocation from being zero-sized when a message has no body. */
          UCHAR* body = (UCHAR*)ExAllocatePoolWithTag(PagedPool, header.size + 1, TAG);
          if (!body) break;
          if (!RecvAll(s, body, header.size)) {
            ExFreePool(body);
            break;
          }
          TakeBoards(bus, body, header.size);
          ExFreePool(body);
        }
      }
      /* Cleared before the close, so that a later removal does not pick up the closed handle. */
      bus->watch = VINVALID_SOCKET;
      vclosesocket(s);
      /* With the connection lost the boards' state is unknown, so they are all withdrawn. If the
         server comes back before a child is removed, the next list marks the same child as
         reported again. */
      TakeBoards(bus, NULL, 0);
    }
    if (!bus->stopping) Sleep(RECONNECT_DELAY_MS);
  }
  /* Last use of the bus: the removal waiting on this event goes on to delete the device that holds
     it. */
  KeSetEvent(&bus->watcher_done, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

static NTSTATUS BusRelationsOf(Bus* bus, PIRP irp) {
  Child* child;
  ULONG n = 0, i = 0;
  PDEVICE_RELATIONS relations;
  Lock(bus);
  /* `reported` is 0 or 1, so the sum is the number of entries needed. The lock is held across both
     passes, so the count still fits when the array is filled. */
  for (child = bus->children; child; child = child->next) n += child->reported;
  relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
      PagedPool, sizeof(DEVICE_RELATIONS) + n * sizeof(PDEVICE_OBJECT), TAG);
  if (!relations) {
    Unlock(bus);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (child = bus->children; child; child = child->next) {
    if (!child->reported) continue;
    /* The receiver of the relations drops one reference per object and frees the array, as the PnP
       rules ask. */
    ObReferenceObject(child->self);
    relations->Objects[i++] = child->self;
  }
  relations->Count = i;
  Unlock(bus);
  irp->IoStatus.Information = (ULONG_PTR)relations;
  return STATUS_SUCCESS;
}

static NTSTATUS BusPnp(Bus* bus, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      bus->stopping = 0;
      /* Cleared before the thread starts: done afterwards, it could wipe out the signal of a
         watcher that had already ended. If no thread starts it is set again, or removal would wait
         for ever. */
      KeClearEvent(&bus->watcher_done);
      if (!NT_SUCCESS(StartThread(WatcherThread, bus))) {
        KeSetEvent(&bus->watcher_done, IO_NO_INCREMENT, FALSE);
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
        status = BusRelationsOf(bus, irp);
        irp->IoStatus.Status = status;
        if (!NT_SUCCESS(status)) {
          IoCompleteRequest(irp, IO_NO_INCREMENT);
          return status;
        }
      }
      break;
    case IRP_MN_REMOVE_DEVICE: {
      PDEVICE_OBJECT lower = bus->lower;
      /* The order matters: set the flag, shut the socket to wake a blocked receive, then wait
         until the watcher is out before the device and the Bus in its extension are deleted. A
         watcher caught between connections first sleeps out its 200 ms. */
      bus->stopping = 1;
      if (bus->watch != VINVALID_SOCKET) vshutdown(bus->watch, VSD_BOTH);
      KeWaitForSingleObject(&bus->watcher_done, Executive, KernelMode, FALSE, NULL);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(lower, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(bus->self);
      return status;
    }
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(bus->lower, irp);
}

/* --- a child: identity and interface ------------------------------------- */

static NTSTATUS ChildQueryId(Child* child, PIRP irp, BUS_QUERY_ID_TYPE type) {
  WCHAR* id = NULL;
  switch (type) {
    case BusQueryDeviceID:
      id = DeviceId(child, 1);
      break;
    case BusQueryHardwareIDs:
      id = DeviceId(child, 2); /* a multi-string of one */
      break;
    case BusQueryCompatibleIDs:
      /* Two terminators and no text: an empty multi-string, so there are no compatible IDs. */
      id = PoolString(2);
      break;
    case BusQueryInstanceID:
      id = PoolString(VELMORA_WIRE_MAX_INSTANCE + 1);
      if (id) PutAscii(id, child->instance);
      break;
    default:
      /* An ID type not handled here keeps the status the request came with. */
      return irp->IoStatus.Status;
  }
  if (!id) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Information = (ULONG_PTR)id;
  return STATUS_SUCCESS;
}

static void DisableInterface(Child* child) {
  /* A surprise removal is followed by a remove request, so this runs twice for one child. The
     exchange lets only the first call go on to the interface. */
  if (InterlockedExchange(&child->removed, 1)) return;
  if (child->link.Buffer) IoSetDeviceInterfaceState(&child->link, FALSE);
}

static NTSTATUS ChildPnp(Child* child, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  /* Minor functions not handled below are completed with the status they arrived with, as PnP
     expects of the device at the bottom of the stack. */
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = STATUS_SUCCESS;
      /* A second start, after a stop, reuses the link from the first and only enables the
         interface again. */
      if (!child->link.Buffer) {
        status = IoRegisterDeviceInterface(child->self, &kInterfaceClass, NULL, &child->link);
      }
      if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&child->link, TRUE);
      break;
    case IRP_MN_QUERY_ID:
      status = ChildQueryId(child, irp, stack->Parameters.QueryId.IdType);
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      caps->RawDeviceOK = 1; /* started without an INF */
      /* The instance ID is unique in the whole system, so PnP does not add a prefix of its own to
         it. */
      caps->UniqueID = 1;
      caps->Removable = 1;
      caps->SurpriseRemovalOK = 1;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        PDEVICE_RELATIONS relations =
            (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), TAG);
        if (!relations) {
          status = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
        ObReferenceObject(child->self);
        relations->Count = 1;
        relations->Objects[0] = child->self;
        irp->IoStatus.Information = (ULONG_PTR)relations;
        status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      /* The device object stays: files still open on it fail from now on. */
      DisableInterface(child);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* --- files: requests forwarded in order by a worker ----------------------- */

static NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  /* Returns the argument, not the field in the request, which must not be touched once it has been
     completed. */
  return status;
}

/* Opens the child's board on a new connection. */
static VSOCKET OpenBoard(const Child* child) {
  struct {
    WireHeader header;
    WireBoard board;
    char instance[VELMORA_WIRE_MAX_INSTANCE];
  } request;
  WireHeader answer;
  const ULONG size = sizeof(WireBoard) + child->board.instance_length;
  VSOCKET s = Connect();
  if (s == VINVALID_SOCKET) return s;
  RtlZeroMemory(&request, sizeof request);
  request.header.kind = kWireOpen;
  request.header.size = size;
  request.board = child->board;
  RtlCopyMemory(request.instance, child->instance, child->board.instance_length);
  SetReceiveTimeout(s, SERVER_TIMEOUT_SLACK_MS);
  /* The wire structs are packed, so the request has no gaps and its used part goes out in one
     piece: for a 3-character instance 32 + 5 + 3 = 40 bytes. Any answer but a bodiless kWireOpened
     with status 0 counts as no board. */
  if (!SendAll(s, &request, sizeof(WireHeader) + size) || !RecvAll(s, &answer, sizeof answer) ||
      answer.kind != kWireOpened || answer.size != 0 || answer.status != 0) {
    vclosesocket(s);
    return VINVALID_SOCKET;
  }
  return s;
}

static ULONG TimeoutMs(ULONG code, const UCHAR* in, ULONG in_size) {
  ULONG seconds = 0;
  if (code == IOCTL_CONTROL_TRANSFER || code == IOCTL_DIRECT_TRANSFER) {
    if (in && in_size >= REQUEST_BLOCK_SIZE) RtlCopyMemory(&seconds, in + 8, 4);
  }
  /* A zero timeout (the direct requests carry none) is 10 s, as the
   * user-space driver has it; the server gets a while more to answer. */
  if (seconds == 0) seconds = DEFAULT_TIMEOUT_S;
  /* The cap also keeps the multiplication below within 32 bits. A request for 30 s yields 35,000
     ms, none given yields 15,000, and the most is 3,605,000. */
  if (seconds > 3600) seconds = 3600;
  return seconds * 1000u + SERVER_TIMEOUT_SLACK_MS;
}

/* One request over the file's connection. A connection that failed or timed
 * out is out of step and is dropped; the next request opens a new one. */
static NTSTATUS Forward(File* file, PIRP irp, ULONG_PTR* information) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  /* The low two bits of a control code are its transfer method. 0x220020 gives 0, one system
     buffer for both directions; 0x22004B gives 3, where input and output have pointers of their
     own. */
  const int buffered = (code & 3) == METHOD_BUFFERED;
  UCHAR* in = buffered ? (UCHAR*)irp->AssociatedIrp.SystemBuffer
                       : (UCHAR*)stack->Parameters.DeviceIoControl.Type3InputBuffer;
  UCHAR* out = buffered ? (UCHAR*)irp->AssociatedIrp.SystemBuffer : (UCHAR*)irp->UserBuffer;
  WireHeader header;
  int ok;
  *information = 0;
  if ((in_size && !in) || (out_size && !out)) return STATUS_INVALID_PARAMETER;
  if (file->child->removed) return STATUS_DEVICE_NOT_CONNECTED;
  /* Reached with no socket after an earlier request dropped its connection. The board is opened
     afresh here, so one failure does not spoil the open file. */
  if (file->socket == VINVALID_SOCKET) file->socket = OpenBoard(file->child);
  if (file->socket == VINVALID_SOCKET) return STATUS_DEVICE_NOT_CONNECTED;
  RtlZeroMemory(&header, sizeof header);
  header.kind = kWireIoctl;
  header.code = code;
  header.in_size = in_size;
  header.out_size = out_size;
  /* Bulk OUT data travel in the output buffer of a direct request. */
  if (code == IOCTL_DIRECT_TRANSFER && in_size >= REQUEST_BLOCK_SIZE && !(in[13] & 0x80)) {
    /* The test is on bit 7 of byte 13: 0x02 sends the output buffer along, 0x81 sends none of it. */
    header.out_sent = out_size;
  }
  header.size = in_size + header.out_sent;
  SetReceiveTimeout(file->socket, TimeoutMs(code, in, in_size));
  /* The header variable is reused for the answer. Its size is checked against the caller's buffer
     before the body is received into it. In a buffered request `in` and `out` are the same memory,
     so everything must be sent before anything is received. */
  ok = SendAll(file->socket, &header, sizeof header) && SendAll(file->socket, in, in_size) &&
       SendAll(file->socket, out, header.out_sent) &&
       RecvAll(file->socket, &header, sizeof header) && header.kind == kWireDone &&
       header.size <= out_size && RecvAll(file->socket, out, header.size);
  if (!ok) {
    KIRQL irql;
    VSOCKET dropped;
    /* The socket leaves the file under the lock, because CancelRequest and ChildClose shut it
       under the same lock; after this they find no socket. The close itself is done outside. */
    KeAcquireSpinLock(&file->lock, &irql);
    dropped = file->socket;
    file->socket = VINVALID_SOCKET;
    KeReleaseSpinLock(&file->lock, irql);
    vclosesocket(dropped);
    return file->cancel_current ? STATUS_CANCELLED : STATUS_IO_TIMEOUT;
  }
  /* The server carried the request out and reported failure. The answer was read whole, so the
     connection is still in step and is kept. */
  if (header.status != 1) return STATUS_UNSUCCESSFUL;
  *information = header.returned <= out_size ? header.returned : out_size;
  return STATUS_SUCCESS;
}

/* Runs with the cancel spin lock held, and holds it to the end: the worker
 * takes that lock once before it completes a request whose routine it could
 * not take back, so the request outlives this routine. Only the worker
 * completes requests. */
static VOID NTAPI CancelRequest(PDEVICE_OBJECT device, PIRP irp) {
  File* file = (File*)IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext;
  KIRQL irql;
  (void)device;
  KeAcquireSpinLock(&file->lock, &irql);
  /* A request still in the queue is not taken out here. The worker reaches it in turn, sees its
     Cancel flag and ends it without sending anything. */
  if (file->current == irp) {
    /* On the wire: the server cannot take it back, so the connection goes
     * and the worker ends the request at once. */
    file->cancel_current = 1;
    if (file->socket != VINVALID_SOCKET) vshutdown(file->socket, VSD_BOTH);
  }
  KeReleaseSpinLock(&file->lock, irql);
  KeSetEvent(&file->wake, IO_NO_INCREMENT, FALSE);
  IoReleaseCancelSpinLock(irp->CancelIrql);
}

static VOID NTAPI WorkerThread(PVOID context) {
  File* file = (File*)context;
  for (;;) {
    KeWaitForSingleObject(&file->wake, Executive, KernelMode, FALSE, NULL);
    /* The wake event is auto-reset, so several signals may merge into one wake-up. The queue is
       therefore emptied each time, not served one request per signal. */
    for (;;) {
      KIRQL irql;
      PIRP irp;
      ULONG_PTR information = 0;
      NTSTATUS status;
      VSOCKET dropped;
      KeAcquireSpinLock(&file->lock, &irql);
      if (IsListEmpty(&file->queue)) {
        KeReleaseSpinLock(&file->lock, irql);
        break;
      }
      irp = CONTAINING_RECORD(RemoveHeadList(&file->queue), IRP, Tail.Overlay.ListEntry);
      /* Set in the same lock hold that takes the request off the queue, so a cancel finds it
         either queued or current. Resetting cancel_current here keeps an old cancel from hitting
         this request. */
      file->current = irp;
      file->cancel_current = 0;
      KeReleaseSpinLock(&file->lock, irql);

      if (file->stopping || irp->Cancel) {
        status = STATUS_CANCELLED;
      } else {
        status = Forward(file, irp, &information);
      }
      /* A null return means cancelling has already claimed the routine. Taking the cancel lock
         waits until that routine has let go of the request and the file. */
      if (!IoSetCancelRoutine(irp, NULL)) {
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
      }
      KeAcquireSpinLock(&file->lock, &irql);
      file->current = NULL;
      dropped = VINVALID_SOCKET;
      if (file->cancel_current) {
        /* Its connection was shut: Wine's recv may still have taken the
         * server's answer, so Forward need not have dropped it. */
        status = STATUS_CANCELLED;
        dropped = file->socket;
        file->socket = VINVALID_SOCKET;
      }
      KeReleaseSpinLock(&file->lock, irql);
      if (dropped != VINVALID_SOCKET) vclosesocket(dropped);
      Finish(irp, status, status == STATUS_SUCCESS ? information : 0);
    }
    /* Tested only once the queue is empty, so every request queued before the close gets
       completed. If stopping is set just after this test, the wake signal that follows brings the
       worker back. */
    if (file->stopping) break;
  }
  /* The file must not be touched after this: ChildClose wakes and frees it. */
  KeSetEvent(&file->done, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

static NTSTATUS ChildControl(PIRP irp) {
  PFILE_OBJECT object = IoGetCurrentIrpStackLocation(irp)->FileObject;
  File* file = object ? (File*)object->FsContext : NULL;
  KIRQL irql;
  if (!file) return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (file->child->removed) return Finish(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  /* Must come before the request is queued, since the worker may complete it as soon as the lock
     is released. From then on this function leaves the request alone and returns the constant. */
  IoMarkIrpPending(irp);
  KeAcquireSpinLock(&file->lock, &irql);
  /* Set under the file's lock, so the worker cannot dequeue the request before its cancel routine
     is in place. One cancelled even earlier is caught by the worker's test of Cancel. */
  IoSetCancelRoutine(irp, CancelRequest);
  InsertTailList(&file->queue, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&file->lock, irql);
  KeSetEvent(&file->wake, IO_NO_INCREMENT, FALSE);
  return STATUS_PENDING;
}

static NTSTATUS ChildCreate(Child* child, PIRP irp) {
  PFILE_OBJECT object = IoGetCurrentIrpStackLocation(irp)->FileObject;
  File* file;
  VSOCKET s;
  if (child->removed) return Finish(irp, STATUS_NO_SUCH_DEVICE, 0);
  /* Connecting during the open makes a missing board or server fail the open itself, not the first
     request. */
  s = OpenBoard(child);
  if (s == VINVALID_SOCKET) return Finish(irp, STATUS_NO_SUCH_DEVICE, 0);
  file = (File*)ExAllocatePoolWithTag(NonPagedPool, sizeof *file, TAG);
  if (!file) {
    vclosesocket(s);
    return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  RtlZeroMemory(file, sizeof *file);
  file->child = child;
  file->socket = s;
  KeInitializeSpinLock(&file->lock);
  InitializeListHead(&file->queue);
  /* `wake` resets itself with each wait; `done` is a notification event and stays set once the
     worker has ended. */
  KeInitializeEvent(&file->wake, SynchronizationEvent, FALSE);
  KeInitializeEvent(&file->done, NotificationEvent, FALSE);
  if (!NT_SUCCESS(StartThread(WorkerThread, file))) {
    vclosesocket(s);
    ExFreePool(file);
    return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  /* Set only when the worker runs, so a non-null FsContext means a complete File. ChildControl and
     ChildClose rely on that. */
  object->FsContext = file;
  return Finish(irp, STATUS_SUCCESS, 0);
}

/* The last handle went: what is still queued is cancelled, the worker ends. */
static NTSTATUS ChildClose(PIRP irp) {
  PFILE_OBJECT object = IoGetCurrentIrpStackLocation(irp)->FileObject;
  File* file = object ? (File*)object->FsContext : NULL;
  KIRQL irql;
  if (file) {
    KeAcquireSpinLock(&file->lock, &irql);
    file->stopping = 1;
    if (file->current) {
      file->cancel_current = 1;
      /* The worker may be blocked in a receive with a timeout of up to about an hour. Shutting the
         socket ends that at once, so the wait below is short. */
      if (file->socket != VINVALID_SOCKET) vshutdown(file->socket, VSD_BOTH);
    }
    KeReleaseSpinLock(&file->lock, irql);
    KeSetEvent(&file->wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&file->done, Executive, KernelMode, FALSE, NULL);
    /* The worker has ended by now, so the socket and the file can be released without the lock. */
    if (file->socket != VINVALID_SOCKET) vclosesocket(file->socket);
    ExFreePool(file);
    object->FsContext = NULL;
  }
  return Finish(irp, STATUS_SUCCESS, 0);
}

/* --- dispatch ------------------------------------------------------------- */

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  if (*(int*)device->DeviceExtension) return BusPnp((Bus*)device->DeviceExtension, irp);
  return ChildPnp((Child*)device->DeviceExtension, irp);
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  /* Needed for each power request before it is passed on or completed, or the next one may be held
     back. */
  PoStartNextPowerIrp(irp);
  if (*(int*)device->DeviceExtension) {
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(((Bus*)device->DeviceExtension)->lower, irp);
  }
  return Finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  /* The bus itself cannot be opened, only its children. */
  if (*(int*)device->DeviceExtension) return Finish(irp, STATUS_ACCESS_DENIED, 0);
  return ChildCreate((Child*)device->DeviceExtension, irp);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  if (*(int*)device->DeviceExtension) return Finish(irp, STATUS_SUCCESS, 0);
  return ChildClose(irp);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  if (*(int*)device->DeviceExtension) return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  return ChildControl(irp);
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  Bus* bus;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(Bus), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  bus = (Bus*)fdo->DeviceExtension;
  RtlZeroMemory(bus, sizeof *bus);
  bus->is_bus = 1;
  bus->self = fdo;
  bus->pdo = pdo;
  /* Zeroing is not enough here, since 0 is not the invalid socket value and removal would try to
     shut it. */
  bus->watch = VINVALID_SOCKET;
  /* Created signalled, which means unlocked. */
  KeInitializeEvent(&bus->lock, SynchronizationEvent, TRUE);
  /* Created signalled because no watcher runs yet: a bus removed before it was ever started does
     not wait. */
  KeInitializeEvent(&bus->watcher_done, NotificationEvent, TRUE);
  bus->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI Unload(PDRIVER_OBJECT driver) {
  (void)driver;
  vWSACleanup();
}

/* The server's port: the service's Parameters\Port. */
static void ReadPort(PUNICODE_STRING registry_path) {
  ULONG port = 0;
  RTL_QUERY_REGISTRY_TABLE table[2];
  WCHAR path[512];
  UNICODE_STRING parameters;
  RtlZeroMemory(table, sizeof table);
  /* DIRECT stores the value straight into `port`, and REQUIRED makes the query fail when it is
     missing. The zeroed second entry ends the table. */
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
  table[0].Name = L"Port";
  table[0].EntryContext = &port;
  table[0].DefaultType = REG_NONE;
  parameters.Buffer = path;
  parameters.Length = 0;
  /* Holds back one character for the terminator written below, as the appends work by length: at
     most 511 of the 512 are used for text. */
  parameters.MaximumLength = sizeof path - sizeof(WCHAR);
  if (NT_SUCCESS(RtlAppendUnicodeStringToString(&parameters, registry_path)) &&
      NT_SUCCESS(RtlAppendUnicodeToString(&parameters, L"\\Parameters"))) {
    path[parameters.Length / sizeof(WCHAR)] = 0;
    if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, NULL, NULL)) &&
        port < 65536) {
      /* Larger values are ignored rather than cut to 16 bits, where 70000 would turn into port
         4464. */
      g_port = (USHORT)port;
    }
  }
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  UCHAR wsa[1024]; /* WSADATA, at most this big */
  /* Asks for Winsock 2.2, which must be started before any socket call. It comes first so that a
     failure leaves nothing to undo; Unload makes the matching cleanup call. */
  if (vWSAStartup(0x0202, wsa) != 0) return STATUS_UNSUCCESSFUL;
  /* The port is read once, at load, so a change in the registry takes effect when the driver is
     next loaded. */
  ReadPort(registry_path);
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
