// quorlix-tree-writer: a build tool (never installed). The install step runs
// it over the installed tree to write the version files, so that their
// digests are those of the files as installed (stripped); tests and makers
// of updates use it to write update packages between two trees.
//
//   quorlix-tree-writer version-files FOLDER VERSION
//   quorlix-tree-writer package client|system OLD NEW OLD_VERSION NEW_VERSION OUTPUT [SIGNATURE]
//
// SIGNATURE is a file holding the signature block the engine verifies; it
// must begin with the armour line and is appended to the package data.
#include <treewriter/tree_writer.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int usage(std::ostream& out, int status) {
  out << "usage: quorlix-tree-writer version-files FOLDER VERSION\n"
         "       quorlix-tree-writer package client|system OLD NEW OLD_VERSION NEW_VERSION OUTPUT [SIGNATURE]\n";
  return status;
}

std::int32_t version_number(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 999999)
    throw std::runtime_error("not a version from 1 to 999999: '" + text + "'");
  return static_cast<std::int32_t>(value);
}

treewriter::bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return treewriter::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--help") return usage(std::cout, 0);
  try {
    if (args.size() == 3 && args[0] == "version-files") {
      treewriter::write_version_files(args[1], version_number(args[2]));
      return 0;
    }
    if ((args.size() == 7 || args.size() == 8) && args[0] == "package" &&
        (args[1] == "client" || args[1] == "system")) {
      const auto c = args[1] == "client" ? treewriter::component::client : treewriter::component::system;
      treewriter::bytes out =
          treewriter::update_package(args[2], args[3], c, version_number(args[4]), version_number(args[5]));
      if (args.size() == 8) {
        const treewriter::bytes block = read_file(args[7]);
        const std::string armour = treewriter::kSignatureArmour;
        if (block.size() < armour.size() || !std::equal(armour.begin(), armour.end(), block.begin()))
          throw std::runtime_error(args[7] + " does not begin with the signature armour line");
        out.insert(out.end(), block.begin(), block.end());
      }
      std::ofstream file(args[6], std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
      file.close();
      if (!file) throw std::runtime_error("cannot write " + args[6]);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "quorlix-tree-writer: " << e.what() << "\n";
    return 1;
  }
  return usage(std::cerr, 2);
}
