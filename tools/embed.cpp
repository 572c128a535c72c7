// embed SYMBOL INPUT OUTPUT.cpp: writes a C++ source that holds INPUT's bytes as
// `const unsigned char SYMBOL[]` with `const std::size_t SYMBOL_size`.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed SYMBOL INPUT OUTPUT.cpp\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed: cannot read %s\n", argv[2]);
    return 1;
  }
  // The extra parentheses stop the declaration from parsing as a function.
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out = "#include <cstddef>\n";
  // Namespace-scope const objects have internal linkage unless declared extern, so these
  // declarations let other files use the definitions below.
  out += std::string("extern const unsigned char ") + argv[1] + "[];\n";
  out += std::string("extern const std::size_t ") + argv[1] + "_size;\n";
  out += std::string("alignas(64) const unsigned char ") + argv[1] + "[] = {";
  // Room for "255," plus its terminator.
  char buf[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A new line every 24 bytes.
    if (i % 24 == 0) out += "\n";
    std::snprintf(buf, sizeof buf, "%u,", bytes[i]);
    out += buf;
  }
  // Empty input still gets one element so the array isn't zero-sized, while the size stays 0.
  if (bytes.empty()) out += "0";
  out += "\n};\n";
  out += std::string("const std::size_t ") + argv[1] + "_size = " + std::to_string(bytes.size()) + ";\n";
  std::ofstream o(argv[3], std::ios::binary);
  o << out;
  // Returns 1 if the output could not be opened or written.
  return o ? 0 : 1;
}
