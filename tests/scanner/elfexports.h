// Reads a shared library's defined dynamic symbols and its SONAME from the
// ELF file itself, without loading it.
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
  std::string soname;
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
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_link >= sh.size()) continue;
    const Elf64_Shdr& strtab = sh[s.sh_link];
    if (s.sh_type == SHT_DYNSYM) {
      for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, img.data() + s.sh_offset + off, sizeof sym);
        const int bind = ELF64_ST_BIND(sym.st_info);
        if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
        out.symbols.insert(str(strtab, sym.st_name));
      }
    } else if (s.sh_type == SHT_DYNAMIC) {
      for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        std::memcpy(&d, img.data() + s.sh_offset + off, sizeof d);
        if (d.d_tag == DT_SONAME) out.soname = str(strtab, d.d_un.d_val);
      }
    }
  }
  return out;
}

}  // namespace elfexports
