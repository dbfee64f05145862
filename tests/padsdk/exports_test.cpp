// The dynamic symbol table of libzqkvo.so holds exactly the SDK's interface:
// plain C names, and the few entry points that callers look up under their
// C++-decorated names.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct ExportRow {
  const char* name;  // as it appears in .dynsym
  bool built;        // implemented in the library today
};

// Every name the SDK exports. A row turns `built` when its implementation
// lands (and its name goes into padsdk/zqkvo.map).
const ExportRow kExports[] = {
    // discovery, opening, identity
    {"ZQGetDeviceStatus", true},
    {"ZQGetFprType", true},
    {"ZQGetDeviceInfo", true},
    {"usb_enumerate", true},
    {"usb_free_enumeration", true},
    // reader thread and packet queue
    {"ZQPacketGet", true},
    {"_Z9initmutexv", true},      // initmutex()
    {"_Z12destorymutexv", true},  // destorymutex()
    // control interface
    {"ZQInit", true},
    {"ZQClose", true},
    {"ZQClearSign", true},
    {"ZQFprMode", true},
    {"ZQStartMode", true},
    {"ZQSignMode", true},
    {"_Z10ZQCloseLEDv", true},  // ZQCloseLED(), decorated only
    {"ZQSignOK", true},
    {"ZQGetErrorMessage", true},
    // inking
    {"ZQPenSet", true},
    {"ZQSetBkColor", true},
    {"ZQSetPenSize", true},
    {"ZQBeginStroke", true},
    {"ZQStrokePoint", true},
    {"ZQEndStroke", true},
    // export
    {"ZQSaveBmp", true},
    {"ZQGetBmp", true},
    {"ZQSavePng", true},
    {"ZQGetPng", true},
    {"ZQGetSourceData", true},
    // ink engine entry points and their unprefixed forms
    {"API_Initialize", true},
    {"API_SetColor", true},
    {"API_SetPenSize", true},
    {"_Z11API_SetSizePvf", true},  // API_SetSize(void*, float)
    {"API_GetSize", true},
    {"API_FillSurface", true},
    {"API_SetPenStyle", true},
    {"API_BeginStroke", true},
    {"API_StrokePoint", true},
    {"API_EndStroke", true},
    {"API_DestroyEngine", true},
    {"Initialize", true},
    {"SetColor", true},
    {"SetPenSize", true},
    {"SetSize", true},
    {"GetSize", true},
    {"FillSurface", true},
    {"SetPenStyle", true},
    {"BeginStroke", true},
    {"StrokePoint", true},
    {"EndStroke", true},
    {"DestroyEngine", true},
    {"SetFadeStep", true},
    {"ResetScan", true},
    {"FusionDataToDisplay", true},
    {"SetBristlDabImage", true},
    // raster library allocator and text functions: add their rows here
    {"KRAlloc", true},
    {"KRCalloc", true},
    {"KRRealloc", true},
    {"KRFree", true},
    {"g_heaps", true},  // data: a host sets g_heaps.callback
    {"ansi_from_u32", true},
    {"ansi_from_u64", true},
    {"ansi_from_i32", true},
    {"ansi_from_f64", true},
    {"ansi_from_f32", true},
    {"ansi_to_u32_hex", true},
    {"ansi_to_i32", true},
    {"ansi_cmpi", true},
    {"ansi_find", true},
    {"ansi_chr", true},
    {"ansi_rchr", true},
    {"ansi_dup", true},
    {"absolute32", true},
    {"cvt_utf16_ucs4", true},
    {"cvt_ucs4_utf16", true},
    {"cvt_ltou", true},
    {"cvt_ltou_inner", true},
    {"cvt_ltou2", true},
    {"cvt_utol", true},
    {"cvt_utol2", true},
    {"cvt_utoxml", true},
    {"cvt_utourl", true},
    {"_Z7ucs_cmpPKwS0_", true},                      // ucs_cmp(const wchar_t*, const wchar_t*)
    {"_Z8ucs_ncmpPKwS0_i", true},                    // ucs_ncmp(..., int)
    {"_Z8ucs_cmpiPKwS0_", true},                     // ucs_cmpi
    {"_Z7ucs_lenPKw", true},                         // ucs_len
    {"_Z7ucs_cpyPwPKw", true},                       // ucs_cpy
    {"_Z8ucs_ncpyPwPKwi", true},                     // ucs_ncpy
    {"_Z7ucs_catPwPKw", true},                       // ucs_cat
    {"_Z8ucs_findPKww", true},                       // ucs_find
    {"_Z16ucs_getnexts_kmpPKwPtt", true},            // ucs_getnexts_kmp
    {"_Z12ucs_find_kmpPKwS0_PKtt", true},            // ucs_find_kmp
    {"_Z17ucs_getnextsi_kmpPKwPtt", true},           // ucs_getnextsi_kmp
    {"_Z13ucs_findi_kmpPKwS0_PKtt", true},           // ucs_findi_kmp
    {"_Z10ucs_to_i32PKw", true},                     // ucs_to_i32
    {"_Z18ucs_valid_filenamePKw", true},             // ucs_valid_filename
    {"_Z21cvt_char_UTF8_To_UCS4PKhRj", true},        // cvt_char_UTF8_To_UCS4
    {"_Z27cvt_char_UTF8_To_UCS4_innerPKhRj", true},  // cvt_char_UTF8_To_UCS4_inner
    {"_Z21cvt_char_UCS4_To_UTF8jPh", true},          // cvt_char_UCS4_To_UTF8
    {"_Z13cvt_ending_wsPw", true},                   // cvt_ending_ws
};

// Defined global and weak symbols of the ELF file's dynamic symbol table.
std::set<std::string> dynamicExports(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (img.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, img.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  if (eh.e_shoff + std::size_t(eh.e_shnum) * sizeof(Elf64_Shdr) > img.size()) return names;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), img.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_type != SHT_DYNSYM || s.sh_link >= sh.size()) continue;
    const Elf64_Shdr& strtab = sh[s.sh_link];
    for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, img.data() + s.sh_offset + off, sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (sym.st_name >= strtab.sh_size) continue;
      names.insert(std::string(img.data() + strtab.sh_offset + sym.st_name));
    }
  }
  return names;
}

TEST(PadsdkExports, DynamicSymbolsAreExactlyTheInterface) {
  const std::set<std::string> exported = dynamicExports(ZQKVO_LIBRARY_PATH);
  ASSERT_FALSE(exported.empty()) << "no dynamic symbols read from " << ZQKVO_LIBRARY_PATH;
  std::set<std::string> known;
  for (const ExportRow& row : kExports) {
    known.insert(row.name);
    if (row.built)
      EXPECT_TRUE(exported.count(row.name)) << row.name << " is not exported";
    else
      EXPECT_FALSE(exported.count(row.name)) << row.name << " is exported now: mark its row built";
  }
  for (const std::string& name : exported)
    EXPECT_TRUE(known.count(name)) << "unexpected export " << name;
}

TEST(PadsdkExports, OwnHidEntryPointsStayInternal) {
  const std::set<std::string> exported = dynamicExports(ZQKVO_LIBRARY_PATH);
  for (const char* name : {"hid_open", "hid_write", "WriteLog", "Init", "UnInit", "getSerial"})
    EXPECT_FALSE(exported.count(name)) << name;
  for (const std::string& name : exported)
    EXPECT_EQ(name.find("zq_hid"), std::string::npos) << name;
}

}  // namespace
