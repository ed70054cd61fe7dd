#!/usr/bin/python3
"""Reads the import table of a launcher executable and fails unless every
library it imports at load time is one Windows loads only from its system
folder (KnownDLLs), and unless it imports SetDefaultDllDirectories (which the
launcher calls first, so that the libraries it loads later come from the
system folder too). A library imported any other way would be looked for
beside the executable first: in a download folder, a planted copy would run.

    check_imports.py PROGRAM.exe
"""
import struct
import sys

# HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs of
# Windows 10 and 11 (ntdll.dll is always the system's).
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
    "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
    "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        _, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        self.wide = {0x10B: False, 0x20B: True}[magic]
        dirs = opt + (112 if self.wide else 96)
        self.import_rva, self.import_size = struct.unpack_from("<II", data, dirs + 8)
        self.sections = []
        for i in range(nsections):
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, opt + optsize + 40 * i + 8)
            self.sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} is in no section")

    def cstring(self, rva):
        off = self.offset(rva)
        return self.data[off:self.data.index(b"\0", off)].decode("ascii")

    def imports(self):
        """{library name: [imported names]} of the load-time import table."""
        out = {}
        if self.import_rva == 0:
            return out
        desc = self.offset(self.import_rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, desc)
            if not (lookup or name or first):
                return out
            names = out.setdefault(self.cstring(name), [])
            thunk = self.offset(lookup or first)
            fmt, size, ordinal = ("<Q", 8, 1 << 63) if self.wide else ("<I", 4, 1 << 31)
            while True:
                value = struct.unpack_from(fmt, self.data, thunk)[0]
                if value == 0:
                    break
                names.append(f"#{value & 0xFFFF}" if value & ordinal else self.cstring((value & 0x7FFFFFFF) + 2))
                thunk += size
            desc += 20


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_imports.py PROGRAM.exe")
    with open(sys.argv[1], "rb") as f:
        imports = Pe(f.read()).imports()
    faults = [f"{dll} is imported at load time but is not a KnownDLL"
              for dll in sorted(imports) if dll.lower() not in KNOWN_DLLS]
    kernel32 = next((names for dll, names in imports.items() if dll.lower() == "kernel32.dll"), [])
    if "SetDefaultDllDirectories" not in kernel32:
        faults.append("SetDefaultDllDirectories is not imported (the library search is never restricted)")
    for dll in sorted(imports):
        print(f"{dll}: {len(imports[dll])} functions")
    if faults:
        sys.exit("check_imports.py: " + sys.argv[1] + ":\n  " + "\n  ".join(faults))
    print(f"check_imports.py: {sys.argv[1]}: only KnownDLLs at load time")


if __name__ == "__main__":
    main()
