// Loads the sample firmware into a blank board and talks to it.
//
//     mono example.exe FIRMWARE.hex
//
// With the simulation library the board is an emulated one; with the real
// DLL, a board on the USB bus.
using System;
using System.Diagnostics;
using System.Linq;
using System.Text;
using Velmora;

static class Example
{
    static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: example.exe FIRMWARE.hex");
            return 2;
        }
        try
        {
            byte[] blank = Board.Search(0x04B4, 0x8613);
            if (blank.Length == 0)
            {
                Console.WriteLine("no blank FX2 board found");
                return 1;
            }
            using (var board = Board.Connect(0x04B4, 0x8613, blank[0])) board.Download(args[0]);
            Console.WriteLine("loaded the firmware into the board at address " + blank[0]);

            byte address = Board.Search(0x1209, 0x0002)[0];
            using (var board = Board.Connect(0x1209, 0x0002, address))
            {
                Console.WriteLine("it came back as 1209:0002 at address " + address + ": " +
                                  board.String(1) + ", " + board.String(2));
                byte[] configuration;
                Console.WriteLine(board.EndpointCount(out configuration) + " endpoints, configuration of " +
                                  configuration.Length + " bytes");
                board.VendorOut(0xB0, 0, 0, Encoding.ASCII.GetBytes("hello, board"));
                Console.WriteLine("echo: " + Encoding.ASCII.GetString(board.VendorIn(0xB0, 0, 0, 12)));

                var data = new byte[1 << 20];
                new Random(7).NextBytes(data);
                var back = new byte[data.Length];
                var clock = Stopwatch.StartNew();
                for (int at = 0; at < data.Length; at += 4096)
                {
                    board.BulkOut(0x02, data.Skip(at).Take(4096).ToArray());
                    Array.Copy(board.BulkIn(0x86, 4096), 0, back, at, 4096);
                }
                if (!back.SequenceEqual(data))
                {
                    Console.WriteLine("loopback: the data came back changed");
                    return 1;
                }
                Console.WriteLine(string.Format("loopback: 1 MiB out and back intact, {0:F1} MB/s",
                                                data.Length / clock.Elapsed.TotalSeconds / 1e6));
            }
            return 0;
        }
        catch (VelmoraException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }
}
