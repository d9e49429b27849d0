// A small syntax file for the tests of the code sample control, and a
// helper that writes test files.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace codesample_test {

// Dim is a keyword of class 1, If opens a block, End closes one, "'"
// starts a comment.
inline constexpr std::string_view kTestSyntax =
    "[Syntax]\n"
    "SingleComment='\n"
    "[Colors]\n"
    "BackGround=#FFFFF0\n"
    "Keywords_1=#0000FF\n"
    "Keywords_2=#800080\n"
    "Keywords_3=#808000\n"
    "SingleComment=#008000\n"
    "[Keywords 1]\n"
    "Dim\n"
    "[Keywords 2]\n"
    "[Keywords 3]\n"
    "[Tab in]\n"
    "If\n"
    "[Tab out]\n"
    "End\n";

// The same with another background colour.
inline std::string OtherSyntax() {
  std::string text(kTestSyntax);
  text.replace(text.find("#FFFFF0"), 7, "#123456");
  return text;
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace codesample_test
