#!/usr/bin/env python3
"""Checks the built VELMORA.dll against its published interface.

Every export the DLL has must be one of the table below, under its own
ordinal, undecorated, and every function of the table must be exported. Each
ordinal must lead to the function of its name: in the 32-bit DLL the stdcall
function _Name@bytes, whose code must remove exactly its argument bytes (every
`ret N` of the function); in the x64 DLL, where there is one calling
convention and no decoration, the function Name. Imports must be Windows
system DLLs only, and none of the library's own objects may run code when the
DLL loads (no static constructors; the C++ runtime's own are not ours to
remove).
"""
import re
import subprocess
import sys

# name: (ordinal, argument bytes of the 32-bit stdcall function); ordinals
# follow the byte order of the names.
EXPORTS = {
    "Bulk_Transfer": (1, 16),
    "Connect": (2, 16),
    "Disconnect": (3, 4),
    "Download_Firmware": (4, 8),
    "GetDeviceInstancePath": (5, 20),
    "Get_String_Descriptor": (6, 16),
    "Get_String_Descriptor_s": (7, 20),
    "Retrieve_EndPoint_Details": (8, 12),
    "Retrieve_EndPoint_Details_s": (9, 16),
    "Search_For_Boards": (10, 16),
    "Vendor_Request": (11, 28),
}
ALLOWED_IMPORTS = {"kernel32.dll", "setupapi.dll", "msvcrt.dll"}


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def main(objdump, dll, *archives):
    failures = []
    for archive in archives:
        for line in run(objdump, "-t", archive).splitlines():
            if "_GLOBAL__sub_I" in line:
                failures.append("static constructor in the library: " + line.split()[-1])

    assert sorted(EXPORTS, key=str.encode) == sorted(EXPORTS, key=lambda n: EXPORTS[n][0])

    headers = run(objdump, "-p", dll)
    file_format = re.search(r"file format (\S+)", run(objdump, "-f", dll)).group(1)
    if file_format not in ("pei-i386", "pei-x86-64"):
        failures.append(f"not a 32-bit or x64 Windows DLL: {file_format}")
    x64 = file_format == "pei-x86-64"
    imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", headers)}
    for name in sorted(imports - ALLOWED_IMPORTS):
        failures.append(f"imports {name}, which is not a Windows system DLL")

    if not re.search(r"^Name\s+\S+\s+VELMORA\.dll$", headers, re.M):
        failures.append("the export table does not name the module VELMORA.dll")

    # "[   0] +base[   3] 17b0 Export RVA" then "[   0] Disconnect" in the name table.
    base = int(re.search(r"Ordinal Base\s+(\d+)", headers).group(1))
    name_table = headers.split("[Ordinal/Name Pointer] Table", 1)[1]
    exported = {}
    for index, name in re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$", name_table, re.M):
        exported[name] = int(index) + base
        if name.startswith("reloc"):
            break
    exported = {n: o for n, o in exported.items() if not n.startswith("reloc")}
    if not exported:
        failures.append("the DLL exports nothing")
    for name in sorted(set(EXPORTS) - set(exported)):
        failures.append(f"{name} is not exported")

    # "[   2] +base[   3] 15f0 Export RVA": where each ordinal leads.
    image_base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
    targets = {int(o): int(rva, 16)
               for o, rva in re.findall(r"\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)\s+Export RVA", headers)}

    code = run(objdump, "-d", dll)
    for name, ordinal in sorted(exported.items()):
        if name not in EXPORTS:
            failures.append(f"unexpected export {name}")
            continue
        want_ordinal, arg_bytes = EXPORTS[name]
        if ordinal != want_ordinal:
            failures.append(f"{name} has ordinal {ordinal}, expected {want_ordinal}")
        symbol = name if x64 else f"_{name}@{arg_bytes}"
        body = re.search(rf"^([0-9a-f]+) <{re.escape(symbol)}>:\n(.*?)(?:\n\n|\Z)", code, re.S | re.M)
        if not body:
            failures.append(f"{name}: no function {symbol} in the code")
            continue
        if targets.get(ordinal) != int(body.group(1), 16) - image_base:
            failures.append(f"{name}: ordinal {ordinal} does not lead to {symbol}")
        if x64:
            continue
        rets = re.findall(r"\tret\s*(\S*)", body.group(2))
        want = f"$0x{arg_bytes:x}"
        if not rets or any(r != want for r in rets):
            failures.append(f"{name}: returns with {rets or 'no ret'}, expected ret {want}")

    for f in failures:
        print("FAIL:", f)
    print(f"{file_format}: {len(exported)} exports checked, imports: {', '.join(sorted(imports))}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
