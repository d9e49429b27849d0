// Helpers of the flex-data session tests: an installation with a fresh
// database (core/data/tests/support/TestDatabases.h), a session connected to
// it, and the word entries of a part as its files hold them.
// Header-only; one thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/storage/MFile.h"
#include "core/STDFUN.h"
#include "core/data/tests/support/TestDatabases.h"
#include "flexdata/DrFIndex.h"
#include "flexdata/DrStartPoint.h"
#include "flexdata/tests/support/FlexFolder.h"
#include "platform/CodePage.h"

namespace nvx_test {

// One word entry of a part: "WORD key weight position" (weight and
// position when the part keeps them).
inline std::vector<std::string> PartEntries(CGlobalDefs& settings, const std::string& part) {
  CDrFIndex files(&settings);
  files.OpenIndex(part.c_str(), kDrFindexReadOnly);
  const CIndexHeader header = files.Header();
  CStr path;
  CSTDFUN::GetWorkTempFileName(settings, path);
  CMFile words;
  words.GetFile(path.Text(), kMFileCreate, kMFileDeleteOnClose);
  files.WriteFastIndex(words);
  files.CloseFiles();
  words.MCommit();
  words.Rewind();
  const int items = header.GetItemsDef().GetItemCount();
  std::vector<std::string> entries;
  for (;;) {
    int32_t row[3] = {};
    if (words.mread(row, 4 * items) != 4 * items) break;
    int16_t length = 0;
    words.ReadShort(length);
    std::string word;
    if (header.IndexType == kValueWStr) {
      std::u16string wide(static_cast<size_t>(length), u'\0');
      words.ReadData(wide.data(), length * 2);
      word = WideToAnsi(wide);
    } else {
      word.resize(static_cast<size_t>(length));
      words.ReadData(word.data(), length);
    }
    std::string entry = word;
    for (int item = 0; item < items; ++item) entry += " " + std::to_string(row[item]);
    entries.push_back(entry);
  }
  return entries;
}

// An installation (group PUBLIC) and a fresh database of one kind with the
// flex tables NEWS (text, key, chunk, time) and COLL (with a collector).
class FlexSessionFixture {
 public:
  explicit FlexSessionFixture(DatabaseKind kind = DatabaseKind::kSqlite)
      : database_(FreshDatabase(kind)) {
    RunSql(database_, "create table NEWS (body varchar(2000), Repository_ID integer, "
                      "repository_chunk_id integer, added varchar(40))");
    RunSql(database_, "create table COLL (body varchar(2000), Repository_ID integer, "
                      "repository_chunk_id integer, collector integer, added varchar(40))");
  }

  FlexFolder& Folder() { return folder_; }
  const TestDatabase& Database() const { return database_; }

  // A session on the installation, connected to the database.
  std::unique_ptr<CDrStartPoint> Session() {
    auto session = std::make_unique<CDrStartPoint>();
    session->ConnectToDatabase(database_.connection_string.c_str(), "test");
    return session;
  }

  void WriteRules(const char* name, std::u16string_view text) const {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    std::ofstream(folder_.Indexes() + "../Config/" + name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // The files of the Indexes folder that are not the chunk file.
  std::vector<std::string> PartFiles() const {
    std::vector<std::string> files = folder_.Files();
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& name) {
                                 return name.size() > 4 && name.substr(name.size() - 4) == ".chk";
                               }),
                files.end());
    return files;
  }

 private:
  FlexFolder folder_;
  TestDatabase database_;
};

}  // namespace nvx_test
