// A work file of the word sort: a name reserved in the group's WorkData
// folder (core/STDFUN.h GetWorkTempFileName), then opened read-write with
// delete-on-close. The reserved (empty) file is removed here when it was
// never opened; once opened, closing removes it, and a file handed on with
// CMFile::moveto belongs to its new owner. Not copyable; one thread.
#pragma once

#include <unistd.h>

#include <string>

#include "core/GlobalDefs.h"
#include "core/storage/MFile.h"
#include "core/STDFUN.h"

class CSortWorkFile {
 public:
  explicit CSortWorkFile(const CGlobalDefs& settings) {
    CStr path;
    CSTDFUN::GetWorkTempFileName(settings, path);
    path_ = path.Text();
    reserved_ = true;
  }
  ~CSortWorkFile() {
    if (reserved_) ::unlink(path_.c_str());
  }
  CSortWorkFile(const CSortWorkFile&) = delete;
  CSortWorkFile& operator=(const CSortWorkFile&) = delete;

  // Opens the file created empty, read-write; an open file is closed (and
  // so removed) first.
  CMFile& Create() {
    file_.GetFile(path_, kMFileCreate, kMFileDeleteOnClose);
    reserved_ = false;
    return file_;
  }
  CMFile& File() { return file_; }

 private:
  std::string path_;
  bool reserved_ = false;
  CMFile file_;
};
