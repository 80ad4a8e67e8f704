#include "image_sections.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace sim {

std::optional<ImageSection> findImageSection(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the firmware image " + path);
  auto fail = [&](const char* what) { return std::runtime_error("the firmware image " + path + " " + what); };
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof(eh)) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64) {
    throw fail("is not a 64-bit ELF file");
  }
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
    throw fail("has no usable section table");
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr)))) {
    throw fail("has a truncated section table");
  }
  const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
  std::vector<char> names(strtab.sh_size + 1, '\0');
  in.seekg(static_cast<std::streamoff>(strtab.sh_offset));
  if (!in.read(names.data(), static_cast<std::streamsize>(strtab.sh_size))) throw fail("has truncated section names");
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_name >= strtab.sh_size) continue;
    if (name == &names[s.sh_name]) return ImageSection{s.sh_addr, s.sh_size};
  }
  return std::nullopt;
}

}  // namespace sim
