// The built library exports exactly the four functions, read from the file itself: the DLL's PE
// export table (names, ordinals 1 to 4 in alphabetical order) or the shared object's dynamic
// symbol table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ascii_case.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

// Little-endian reads that fail instead of running past the end.
class Bytes {
 public:
  explicit Bytes(std::string strData) : m_data(std::move(strData)) {}
  // Subtracting from the size, instead of adding the two arguments, keeps a huge offset out of a
  // damaged header from wrapping round to a small sum. With 10 bytes of data, offset 8 and size 4
  // fail, because only 2 bytes remain.
  bool Has(uint64_t nOffset, uint64_t nSize) const {
    return nOffset <= m_data.size() && nSize <= m_data.size() - nOffset;
  }
  uint64_t Read(uint64_t nOffset, int nBytes) const {
    if (!Has(nOffset, static_cast<uint64_t>(nBytes))) throw std::out_of_range("truncated file");
    uint64_t n = 0;
    // Starting at the highest address leaves the first byte least significant: 50 45 00 00 gives
    // 0x00004550. At most 8 bytes fit the result.
    for (int i = nBytes - 1; i >= 0; --i) {
      n = n << 8 | static_cast<unsigned char>(m_data[static_cast<size_t>(nOffset) + i]);
    }
    return n;
  }
  uint32_t U16(uint64_t nOffset) const { return static_cast<uint32_t>(Read(nOffset, 2)); }
  uint32_t U32(uint64_t nOffset) const { return static_cast<uint32_t>(Read(nOffset, 4)); }
  uint64_t U64(uint64_t nOffset) const { return Read(nOffset, 8); }
  // The terminator must lie inside the data, so a name cut off by the end of the file throws
  // instead of coming back shortened.
  std::string String(uint64_t nOffset) const {
    if (!Has(nOffset, 1)) throw std::out_of_range("truncated file");
    const size_t nEnd = m_data.find('\0', static_cast<size_t>(nOffset));
    if (nEnd == std::string::npos) throw std::out_of_range("unterminated name");
    return m_data.substr(static_cast<size_t>(nOffset), nEnd - static_cast<size_t>(nOffset));
  }
  size_t Size() const { return m_data.size(); }

 private:
  std::string m_data;
};

// The map holds named exports only, while nFunctions is the length of the function table; a larger
// nFunctions therefore reveals slots that have no name. Both stay empty or zero when the image has
// no export directory.
struct PeImage {
  std::map<std::string, uint32_t> exports;  // name -> ordinal
  uint32_t nFunctions = 0;
  std::vector<std::string> imports;  // DLL names
};

// Compiled on every platform but called only by the Windows tests, hence maybe_unused. Any
// truncated or inconsistent structure ends in an exception, which gtest reports as a failure.
[[maybe_unused]] PeImage ReadPe(const Bytes& pe) {
  PeImage image;
  const uint32_t nPe = pe.U32(0x3C);
  if (pe.U32(nPe) != 0x00004550) throw std::runtime_error("no PE signature");
  const uint64_t nCoff = nPe + 4;
  const uint32_t nSections = pe.U16(nCoff + 2);
  const uint32_t nOptionalSize = pe.U16(nCoff + 16);
  const uint64_t nOptional = nCoff + 20;
  const uint32_t nMagic = pe.U16(nOptional);
  // Magic 0x20B marks a PE32+ (64-bit) image, whose optional header is 16 bytes longer before the
  // data directories than that of a 32-bit one.
  const uint64_t nDirectories = nOptional + (nMagic == 0x20B ? 112 : 96);
  const uint64_t nSectionTable = nOptional + nOptionalSize;
  // Tables in the image refer to each other by their address once loaded, so each address must be
  // turned into a file position through its section. With a section at address 0x1000 whose data
  // starts at 0x400 in the file, 0x1010 becomes 0x410.
  auto Offset = [&](uint32_t nRva) -> uint64_t {
    for (uint32_t i = 0; i < nSections; ++i) {
      const uint64_t s = nSectionTable + 40ull * i;
      const uint32_t nVirtualSize = pe.U32(s + 8), nAddress = pe.U32(s + 12);
      const uint32_t nRawSize = pe.U32(s + 16), nRaw = pe.U32(s + 20);
      const uint32_t nSpan = nVirtualSize > nRawSize ? nVirtualSize : nRawSize;
      if (nRva >= nAddress && nRva < nAddress + nSpan) return uint64_t{nRaw} + (nRva - nAddress);
    }
    throw std::runtime_error("address outside every section");
  };

  const uint32_t nExportRva = pe.U32(nDirectories);
  if (nExportRva != 0) {
    const uint64_t e = Offset(nExportRva);
    const uint32_t nBase = pe.U32(e + 16);
    image.nFunctions = pe.U32(e + 20);
    const uint32_t nNames = pe.U32(e + 24);
    const uint64_t nFunctionTable = Offset(pe.U32(e + 28));
    const uint64_t nNameTable = Offset(pe.U32(e + 32));
    const uint64_t nOrdinalTable = Offset(pe.U32(e + 36));
    for (uint32_t i = 0; i < nNames; ++i) {
      const std::string strName = pe.String(Offset(pe.U32(nNameTable + 4ull * i)));
      // The ordinal table holds an index into the function table, not the public ordinal; that
      // comes from adding the base below. Index 0 with base 1 is ordinal 1.
      const uint32_t nIndex = pe.U16(nOrdinalTable + 2ull * i);
      if (nIndex >= image.nFunctions || pe.U32(nFunctionTable + 4ull * nIndex) == 0) {
        throw std::runtime_error("name without a function: " + strName);
      }
      image.exports[strName] = nBase + nIndex;
    }
  }
  // The import directory is the second entry, 8 bytes after the export directory.
  const uint32_t nImportRva = pe.U32(nDirectories + 8);
  if (nImportRva != 0) {
    // Import descriptors are 20 bytes each and carry no count; the one with a zero name address
    // ends the list.
    for (uint64_t d = Offset(nImportRva);; d += 20) {
      const uint32_t nName = pe.U32(d + 12);
      if (nName == 0) break;
      image.imports.push_back(pe.String(Offset(nName)));
    }
  }
  return image;
}

struct ElfSymbol {
  std::string strName;
  int nType;
};

// The defined, non-local symbols of the dynamic symbol table (what `nm -D --defined-only` lists).
[[maybe_unused]] std::vector<ElfSymbol> ReadElfDynamicSymbols(const Bytes& elf) {
  if (elf.U32(0) != 0x464C457F) throw std::runtime_error("no ELF signature");
  // The header and section offsets used below hold for the 64-bit layout only.
  if (elf.Read(4, 1) != 2) throw std::runtime_error("not a 64-bit ELF file");
  const uint64_t nSectionTable = elf.U64(0x28);
  const uint32_t nEntrySize = elf.U16(0x3A);
  const uint32_t nSections = elf.U16(0x3C);
  std::vector<ElfSymbol> symbols;
  for (uint32_t i = 0; i < nSections; ++i) {
    const uint64_t s = nSectionTable + uint64_t{nEntrySize} * i;
    if (elf.U32(s + 4) != 11) continue;  // SHT_DYNSYM
    const uint64_t nOffset = elf.U64(s + 0x18), nSize = elf.U64(s + 0x20);
    const uint64_t nSymbolSize = elf.U64(s + 0x38);
    // The symbol table's link field is the index of the section with its names, so the string
    // table's file offset is read from that section's header.
    const uint64_t nStrings =
        elf.U64(nSectionTable + uint64_t{nEntrySize} * elf.U32(s + 0x28) + 0x18);
    for (uint64_t p = nOffset; p + nSymbolSize <= nOffset + nSize; p += nSymbolSize) {
      const uint32_t nInfo = static_cast<uint32_t>(elf.Read(p + 4, 1));
      const uint32_t nSection = elf.U16(p + 6);
      // The section test drops functions the library merely imports, for instance from the C
      // library; the upper four bits of the info byte are the binding, where 0 is local.
      if (nSection == 0 || (nInfo >> 4) == 0) continue;  // undefined, or local
      symbols.push_back({elf.String(nStrings + elf.U32(p)), static_cast<int>(nInfo & 0xF)});
    }
  }
  return symbols;
}

// Must stay in alphabetical order: the DLL test derives the expected ordinals from the position in
// this array.
const char* const kExports[] = {"GetNetWorkState", "WriteAlarmLog", "WriteDebug", "WriteNormalLog"};

#if defined(_WIN32)

TEST(ExportsTest, DllExportsTheFourNamesWithOrdinalsOneToFour) {
  const Bytes dll(test::ReadFileBytes(test::BuiltLibrary()));
  // An empty read stops here and prints the path, before the parser would throw a less telling
  // "truncated file".
  ASSERT_GT(dll.Size(), 0u) << test::BuiltLibrary();
  const PeImage image = ReadPe(dll);
  std::map<std::string, uint32_t> expected;
  uint32_t nOrdinal = 1;
  for (const char* pszName : kExports) expected[pszName] = nOrdinal++;
  EXPECT_EQ(expected, image.exports);
  // The map comparison cannot see a function without a name; a fifth, unnamed one would show only
  // in this count.
  EXPECT_EQ(4u, image.nFunctions);  // nothing exported by ordinal only
}

TEST(ExportsTest, DllNeedsOnlyTheSystemsOwnLibraries) {
  const PeImage image = ReadPe(Bytes(test::ReadFileBytes(test::BuiltLibrary())));
  ASSERT_FALSE(image.imports.empty());
  for (const std::string& strImport : image.imports) {
    const std::string strName = AsciiLowerCase(strImport);
    EXPECT_EQ(std::string::npos, strName.find("libstdc++")) << strName;
    EXPECT_EQ(std::string::npos, strName.find("libgcc")) << strName;
    EXPECT_EQ(std::string::npos, strName.find("libwinpthread")) << strName;
  }
}

#else

TEST(ExportsTest, SharedObjectDefinesExactlyTheFourFunctions) {
  const Bytes so(test::ReadFileBytes(test::BuiltLibrary()));
  ASSERT_GT(so.Size(), 0u) << test::BuiltLibrary();
  std::map<std::string, int> defined;
  for (const ElfSymbol& symbol : ReadElfDynamicSymbols(so)) defined[symbol.strName] = symbol.nType;
  std::map<std::string, int> expected;
  for (const char* pszName : kExports) expected[pszName] = 2;  // STT_FUNC
  // Comparing whole maps catches a missing function, an additional symbol that leaked out, and a
  // name exported as something other than a function.
  EXPECT_EQ(expected, defined);
}

#endif

}  // namespace
}  // namespace velm
