// Reads a shared library's defined dynamic symbols, its SONAME and the
// symbols its dynamic relocations bind from the ELF file itself, without
// loading it.
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace elfexports {

struct Dyn {
  std::set<std::string> symbols;
  std::set<std::string> functions;  // the defined symbols that are functions
  std::string soname;
  // Symbols that dynamic relocations name: each is bound at load time, in
  // the program's lookup order, so a definition elsewhere can take it over.
  std::set<std::string> relocated;
};

inline Dyn read(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Dyn out;
  if (img.size() < sizeof(Elf64_Ehdr)) return out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, img.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return out;
  if (eh.e_shoff + std::size_t(eh.e_shnum) * sizeof(Elf64_Shdr) > img.size()) return out;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), img.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
  auto str = [&](const Elf64_Shdr& tab, std::size_t off) {
    return off < tab.sh_size ? std::string(img.data() + tab.sh_offset + off) : std::string();
  };
  auto inImage = [&](const Elf64_Shdr& s) {
    return s.sh_offset <= img.size() && s.sh_size <= img.size() - s.sh_offset;
  };
  // The name of entry `index` of the symbol table `symtab`.
  auto symbolName = [&](const Elf64_Shdr& symtab, std::size_t index) {
    if (symtab.sh_link >= sh.size() || (index + 1) * sizeof(Elf64_Sym) > symtab.sh_size)
      return std::string();
    Elf64_Sym sym;
    std::memcpy(&sym, img.data() + symtab.sh_offset + index * sizeof sym, sizeof sym);
    return str(sh[symtab.sh_link], sym.st_name);
  };
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_link >= sh.size() || !inImage(s)) continue;
    // The string table of a symbol table or the dynamic section; the symbol
    // table of a relocation section.
    const Elf64_Shdr& linked = sh[s.sh_link];
    if (s.sh_type == SHT_DYNSYM) {
      for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, img.data() + s.sh_offset + off, sizeof sym);
        const int bind = ELF64_ST_BIND(sym.st_info);
        if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
        out.symbols.insert(str(linked, sym.st_name));
        if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC) out.functions.insert(str(linked, sym.st_name));
      }
    } else if ((s.sh_type == SHT_RELA || s.sh_type == SHT_REL) && linked.sh_type == SHT_DYNSYM) {
      // Both entry forms begin with r_offset and r_info.
      const std::size_t step = s.sh_entsize            ? s.sh_entsize
                               : s.sh_type == SHT_RELA ? sizeof(Elf64_Rela)
                                                       : sizeof(Elf64_Rel);
      if (step < sizeof(Elf64_Rel)) continue;
      for (std::size_t off = 0; off + step <= s.sh_size; off += step) {
        Elf64_Rel rel;
        std::memcpy(&rel, img.data() + s.sh_offset + off, sizeof rel);
        if (const std::size_t index = ELF64_R_SYM(rel.r_info))
          out.relocated.insert(symbolName(linked, index));
      }
    } else if (s.sh_type == SHT_DYNAMIC) {
      for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        std::memcpy(&d, img.data() + s.sh_offset + off, sizeof d);
        if (d.d_tag == DT_SONAME) out.soname = str(linked, d.d_un.d_val);
      }
    }
  }
  return out;
}

}  // namespace elfexports
