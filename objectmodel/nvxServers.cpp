/*
 * Keeps the server list in memory and in its file. LoadServers clears the entries, puts a fresh
 * local machine entry first, then reads host and alias field pairs through FieldReader until the
 * text ends, a record lacks its alias, or an alias is already listed. AddServer and RemoveServer
 * change the entries and then call SaveServers. SaveServers writes every entry but the local
 * machine as quoted pairs into a temporary file and publishes it over the path that FilePath
 * builds from the connection's local configuration folder.
 */
#include "objectmodel/nvxServers.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "objectmodel/ObjectModelInternal.h"
#include "objectmodel/nvxConnection.h"
#include "platform/CodePage.h"
#include "platform/File.h"

using objectmodel_internal::Need;

namespace {

// Reads the file's fields one after another: a field that begins with a
// double quote runs to the next one (what follows up to the next comma or
// line end is skipped); any other runs to the next comma or line end,
// blanks around it removed. Line ends only separate fields.
class FieldReader {
 public:
  explicit FieldReader(std::string text) : text_(std::move(text)) {}

  // False at the end of the text.
  bool Next(std::string& field) {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
    // Blanks and line ends before a field are skipped, so blank lines give no empty fields; only
    // whitespace left means the end.
    if (at_ >= text_.size()) return false;
    field.clear();
    if (text_[at_] == '"') {
      const size_t close = text_.find('"', at_ + 1);
      // An unclosed quote takes the rest of the text as the field and ends the reading.
      if (close == std::string::npos) {
        field = text_.substr(at_ + 1);
        at_ = text_.size();
        return true;
      }
      field = text_.substr(at_ + 1, close - at_ - 1);
      // Example: for "a b" x,next the field is a b, the x is skipped up to the comma, and the next
      // call gives next.
      at_ = close + 1;
      while (at_ < text_.size() && text_[at_] != ',' && !IsLineEnd(text_[at_])) ++at_;
    } else {
      const size_t start = at_;
      while (at_ < text_.size() && text_[at_] != ',' && !IsLineEnd(text_[at_])) ++at_;
      field = text_.substr(start, at_ - start);
      const size_t first = field.find_first_not_of(" \t");
      const size_t last = field.find_last_not_of(" \t");
      // Only spaces and tabs are trimmed; an all-blank field becomes empty.
      field = first == std::string::npos ? std::string() : field.substr(first, last - first + 1);
    }
    // One comma is consumed; a line end is left for the leading skip of the next call.
    if (at_ < text_.size() && text_[at_] == ',') ++at_;
    return true;
  }

 private:
  static bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || IsLineEnd(c); }

  std::string text_;
  size_t at_ = 0;
};

// The file stores each value between double quotes, and the reader ends a quoted field at the next
// double quote.
bool Storable(const std::u16string& value) {
  return value.find_first_of(u"\"\r\n") == std::u16string::npos;
}

[[noreturn]] void RaiseFileError(const std::string& path, const std::string& what) {
  throw nvxException(kErrPathFileAccess, kHalmoraSource,
                     AnsiToWide("Cannot write the server list " + path + ": " + what));
}

}  // namespace

std::string nvxServers::FilePath() const {
  std::u16string folder;
  // The folder comes from the connection's local system object, so the file is always this
  // machine's.
  CheckEngine(Need(connection_)->APISystemLocal()->GetPath(patFullPathNorvexConfig, &folder));
  std::string path = WideToAnsi(folder);
  if (!path.empty() && path.back() == '\\') path.back() = '/';
  if (!path.empty() && path.back() != '/') path += '/';
  return path + WideToAnsi(kFileName);
}

std::shared_ptr<nvxServer> nvxServers::Item(const nvxIndexKey& IndexKey) const {
  // A failed lookup in the collection is reported as errSERVER_DOES_NOT_EXIST.
  return MapLookupFailure(errSERVER_DOES_NOT_EXIST, [&] { return items_.Item(IndexKey); });
}

void nvxServers::AddServer(const std::shared_ptr<nvxServer>& Server) {
  if (!Server) RaiseRuntimeError(kErrInvalidArgument, u"no server");
  if (!Storable(Server->Host()) || !Storable(Server->Alias())) {
    RaiseRuntimeError(kErrInvalidArgument,
                      u"A server's host and alias may not contain a double quote or a line end");
  }
  // The alias is the key; a duplicate is refused by Add before the file is rewritten.
  items_.Add(Server, Server->Alias());
  SaveServers();
}

void nvxServers::RemoveServer(const nvxIndexKey& IndexKey) {
  const std::shared_ptr<nvxServer> server = Item(IndexKey);
  // The comparison is with a new local entry's alias, upper-cased on both sides, so Local Host in
  // any letter case cannot be removed.
  if (WideUpper(server->Alias()) == WideUpper(LocalMachine()->Alias())) {
    nvxError::ThreadError().RaiseError(errCANNOT_REMOVE_LOCAL_HOST);
  }
  items_.Remove(IndexKey);
  SaveServers();
}

void nvxServers::LoadServers() {
  // Clearing first and adding the local entry before reading keeps it at the head of the list, and
  // a file record with its alias stops the reading.
  items_.Clear();
  const std::shared_ptr<nvxServer> local = LocalMachine();
  items_.Add(local, local->Alias());
  std::ifstream in(FilePath(), std::ios::binary);
  // With no file, or one that cannot be opened, the list holds only the local machine.
  if (!in) return;
  std::stringstream bytes;
  // The whole file is read in binary mode, so CR LF pairs reach the reader unchanged.
  bytes << in.rdbuf();
  FieldReader reader(bytes.str());
  std::string host;
  std::string alias;
  while (reader.Next(host)) {
    // A host without an alias ends the reading; the pairs read before it stay.
    if (!reader.Next(alias)) return;
    const std::u16string key = AnsiToWide(alias);
    // A repeated alias stops the reading at that record instead of raising from Add.
    if (items_.Contains(key)) return;
    auto server = std::make_shared<nvxServer>();
    server->SetHost(AnsiToWide(host));
    server->SetAlias(key);
    items_.Add(server, key);
  }
}

void nvxServers::SaveServers() {
  std::string text;
  for (const auto& server : items_.NewEnum()) {
    // The local entry is rebuilt at every load, so it is never written.
    if (server->IsLocalMachine()) continue;
    text += "\"" + WideToAnsi(server->Host()) + "\",\"" + WideToAnsi(server->Alias()) + "\"\r\n";
  }
  const std::string path = FilePath();
  // The process id makes the temporary name distinct for each process writing next to the same
  // list.
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  File file;
  // With delete on close set, a write or publish that fails leaves no temporary file behind.
  const FileOpenResult opened = file.Open(temporary, FileMode::kCreateTruncate,
                                          FileShare::kExclusive, {.delete_on_close = true});
  if (!opened.Opened()) RaiseFileError(path, opened.Describe());
  try {
    file.Write(text.data(), text.size());
    PublishFile(temporary, path);
    // Deletion is cleared only once the file has been published over the list.
    file.SetDeleteOnClose(false);
  } catch (const std::system_error& failure) {
    // System errors from writing or publishing become the file access error, carrying the path and
    // the reason.
    RaiseFileError(path, failure.what());
  }
}
