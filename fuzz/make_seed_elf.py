#!/usr/bin/env python3
"""Writes the ELF seeds of the loader's fuzzer: tiny firmware images the loader accepts.

    make_seed_elf.py DIR

Each is a vector table (initial SP in RAM, Thumb reset vector) and a `b .` in flash:
  full.elf       plus initialised and zero-initialised data in RAM, and a symbol table
  stripped.elf   the same without section headers
  flash_only.elf the flash segment alone, with a symbol table
"""

import os
import struct
import sys

FLASH, RAM = 0x08000000, 0x20000000
PT_LOAD, PF_X, PF_W, PF_R = 1, 1, 2, 4
SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_NOBITS = 1, 2, 3, 8
STT_NOTYPE, STT_OBJECT, STT_FUNC = 0, 1, 2
STB_LOCAL, STB_GLOBAL = 0, 1

TEXT = struct.pack("<II", RAM + 0x400, FLASH + 8 + 1) + struct.pack("<HH", 0xE7FE, 0xBF00)  # b . ; nop
DATA = struct.pack("<I", 20)


class Strings:
    def __init__(self):
        self.blob = b"\0"

    def add(self, s):
        off = len(self.blob)
        self.blob += s.encode() + b"\0"
        return off


def image(with_data, with_sections):
    segments = [(FLASH, FLASH, TEXT, len(TEXT), PF_R | PF_X)]
    if with_data:   # loaded from flash after the text, run in RAM, 4 more bytes of bss
        segments.append((RAM, FLASH + len(TEXT), DATA, len(DATA) + 4, PF_R | PF_W))

    ehsize, phentsize, shentsize = 52, 32, 40
    offset = ehsize + phentsize * len(segments)
    body, placed = b"", []
    for vaddr, paddr, contents, memsz, flags in segments:
        placed.append((offset + len(body), vaddr, paddr, contents, memsz, flags))
        body += contents
    phdrs = b"".join(struct.pack("<8I", PT_LOAD, off, vaddr, paddr, len(c), memsz, flags, 4)
                     for off, vaddr, paddr, c, memsz, flags in placed)

    sections = b""
    shoff = shnum = shstrndx = 0
    if with_sections:
        names, strtab = Strings(), Strings()
        symbols = [(0, 0, 0, 0, 0)]  # name, value, size, info, section index
        symbols.append((strtab.add("loop"), FLASH + 8, 0, STB_LOCAL << 4 | STT_NOTYPE, 1))
        symbols.append((strtab.add("g_pfnVectors"), FLASH, 8, STB_GLOBAL << 4 | STT_OBJECT, 1))
        symbols.append((strtab.add("Reset_Handler"), FLASH + 9, 4, STB_GLOBAL << 4 | STT_FUNC, 1))
        if with_data:
            symbols.append((strtab.add("prec"), RAM, 4, STB_GLOBAL << 4 | STT_OBJECT, 2))
            symbols.append((strtab.add("TimingDelay"), RAM + 4, 4, STB_GLOBAL << 4 | STT_OBJECT, 3))
        symtab = b"".join(struct.pack("<IIIBBH", n, v, s, i, 0, x) for n, v, s, i, x in symbols)

        headers = [(0, 0, 0, 0, 0, 0, 0, 0, 0, 0)]
        text_off = placed[0][0]
        headers.append((names.add(".text"), SHT_PROGBITS, 6, FLASH, text_off, len(TEXT), 0, 0, 4, 0))
        if with_data:
            headers.append((names.add(".data"), SHT_PROGBITS, 3, RAM, placed[1][0], len(DATA), 0, 0, 4, 0))
            headers.append((names.add(".bss"), SHT_NOBITS, 3, RAM + 4, placed[1][0] + len(DATA), 4, 0, 0, 4, 0))
        tables_off = offset + len(body)
        symtab_index = len(headers)
        headers.append((names.add(".symtab"), SHT_SYMTAB, 0, 0, tables_off, len(symtab),
                        symtab_index + 1, 2, 4, 16))   # link: .strtab; first global: 2
        headers.append((names.add(".strtab"), SHT_STRTAB, 0, 0, tables_off + len(symtab),
                        len(strtab.blob), 0, 0, 1, 0))
        shstr_name = names.add(".shstrtab")
        shstr_off = tables_off + len(symtab) + len(strtab.blob)
        headers.append((shstr_name, SHT_STRTAB, 0, 0, shstr_off, len(names.blob), 0, 0, 1, 0))
        body += symtab + strtab.blob + names.blob
        body += b"\0" * (-len(body) % 4)
        shoff, shnum, shstrndx = offset + len(body), len(headers), len(headers) - 1
        sections = b"".join(struct.pack("<10I", *h) for h in headers)

    ident = b"\x7fELF" + bytes([1, 1, 1, 0]) + bytes(8)   # 32-bit, little-endian, version 1
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, FLASH + 9, ehsize, shoff, 0x05000200,
                                 ehsize, phentsize, len(segments), shentsize, shnum, shstrndx)
    return header + phdrs + body + sections


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data, sections in (("full.elf", True, True), ("stripped.elf", True, False),
                                 ("flash_only.elf", False, True)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(image(data, sections))
    return 0


if __name__ == "__main__":
    sys.exit(main())
