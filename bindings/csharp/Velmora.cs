// C# access to VELMORA through P/Invoke.
//
// On Windows the library is VELMORA.dll (the 32-bit DLL uses __stdcall,
// which CallingConvention.Winapi gives there); on Linux, under Mono, it is
// libvelmora.so (DllImport "velmora"), whose boards are emulated FX2 boards.
// The board handle is an IntPtr: 32 bits in a 32-bit process, pointer-sized
// in the 64-bit DLL; the Linux library's 32-bit handle travels in its low
// bits.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Velmora
{
    public static class Native
    {
        const string Library = "velmora";  // VELMORA.dll on Windows, libvelmora.so elsewhere
        const CallingConvention Convention = CallingConvention.Winapi;

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Search_For_Boards(int vendorId, int productId, out int count, byte[] addresses);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Connect(int vendorId, int productId, uint usbAddress, ref IntPtr handle);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int GetDeviceInstancePath(int vendorId, int productId, uint usbAddress,
                                                       StringBuilder path, int capacity);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Disconnect(IntPtr handle);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Vendor_Request(IntPtr handle, uint request, uint value, uint index,
                                                uint direction, uint length, byte[] data);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Get_String_Descriptor_s(IntPtr handle, out int length, byte[] buffer,
                                                         int bufferLength, uint stringIndex);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Retrieve_EndPoint_Details_s(IntPtr handle, out byte endpointCount,
                                                             byte[] buffer, int bufferLength);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Bulk_Transfer(IntPtr handle, uint endpoint, ref int length, byte[] data);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Download_Firmware(IntPtr handle, string path);
    }

    public class VelmoraException : Exception
    {
        public readonly int Code;
        public VelmoraException(string call, int code) : base(call + ": " + Name(code) + " (" + code + ")")
        {
            Code = code;
        }

        public static string Name(int code)
        {
            switch (code)
            {
                case 1001: return "RET_NO_DEVICE";
                case 1002: return "RET_ENUM_ERROR";
                case 1003: return "RET_DESCRIPTOR_ERROR";
                case 2001: return "RET_WRONG_HANDLE";
                case 3001: return "RET_NOT_CONNECTED";
                case 3002: return "RET_FILE_ERROR";
                case 3004: return "RET_DOWNLOAD_ERROR";
                case 3007: return "RET_RESET_ERROR";
                case 3009: return "RET_BULK_ERROR";
                default: return "unknown result";
            }
        }
    }

    // The connected board. Only one is connected at a time.
    public sealed class Board : IDisposable
    {
        IntPtr handle;
        Board(IntPtr handle) { this.handle = handle; }

        static void Check(string call, int result)
        {
            if (result != 0) throw new VelmoraException(call, result);
        }

        public static byte[] Search(int vid, int pid)
        {
            var addresses = new byte[256];
            int count;
            Check("Search_For_Boards", Native.Search_For_Boards(vid, pid, out count, addresses));
            var found = new byte[count];
            Array.Copy(addresses, found, count);
            return found;
        }

        public static Board Connect(int vid, int pid, byte address)
        {
            IntPtr handle = IntPtr.Zero;
            Check("Connect", Native.Connect(vid, pid, address, ref handle));
            return new Board(handle);
        }

        public void Download(string path) { Check("Download_Firmware", Native.Download_Firmware(handle, path)); }

        public void VendorOut(uint request, uint value, uint index, byte[] data)
        {
            int result = Native.Vendor_Request(handle, request, value, index, 0, (uint)data.Length, data);
            if (result != 1) throw new VelmoraException("Vendor_Request", result);
        }

        public byte[] VendorIn(uint request, uint value, uint index, int length)
        {
            var data = new byte[length];
            int result = Native.Vendor_Request(handle, request, value, index, 1, (uint)length, data);
            if (result != 1) throw new VelmoraException("Vendor_Request", result);
            return data;
        }

        public string String(uint index)
        {
            var buffer = new byte[255];
            int length;
            Check("Get_String_Descriptor_s", Native.Get_String_Descriptor_s(handle, out length, buffer, 255, index));
            return Encoding.Unicode.GetString(buffer, 2, Math.Max(0, length - 2));
        }

        public byte EndpointCount(out byte[] configuration)
        {
            var buffer = new byte[255];
            byte count;
            Check("Retrieve_EndPoint_Details_s", Native.Retrieve_EndPoint_Details_s(handle, out count, buffer, 255));
            int total = Math.Min(buffer[2] | (buffer[3] << 8), buffer.Length);
            configuration = new byte[total];
            Array.Copy(buffer, configuration, total);
            return count;
        }

        public void BulkOut(uint endpoint, byte[] data)
        {
            int length = data.Length;
            Check("Bulk_Transfer", Native.Bulk_Transfer(handle, endpoint, ref length, data));
        }

        // Reads up to `length` bytes; the library does not say how many came.
        public byte[] BulkIn(uint endpoint, int length)
        {
            var data = new byte[length];
            Check("Bulk_Transfer", Native.Bulk_Transfer(handle, endpoint | 0x80, ref length, data));
            return data;
        }

        public void Dispose()
        {
            if (handle != IntPtr.Zero) Native.Disconnect(handle);
            handle = IntPtr.Zero;
        }
    }
}
