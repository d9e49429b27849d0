/*
 * Finds a collector file by plain name in the collectors folder, ignoring letter case, and reads
 * its record field by field with CVadudRecordReader. ReadCollector checks that the file opens,
 * reads the common header and the sections for its kind, then loads the named definition. Fields
 * that are not kept are still read, because each read moves on to the next field.
 */
#include "search/VadudCollector.h"

#include <filesystem>

#include "core/GlobalDefs.h"
#include "search/VadudRecordInternal.h"

CVadudCollector::CVadudCollector(const CGlobalDefs& settings)
    : settings_(settings), definition_(settings) {}

// Both the name and "<name>.col" must be plain names. For "Books", an entry "BOOKS.COL" is found
// when "Books.col" is absent.
std::string CVadudCollector::PathOf(std::string_view name, std::string_view method) const {
  const std::string file = std::string(name) + ".col";
  if (!CSTDFUN::IsPlainName(name) || !CSTDFUN::IsPlainName(file)) {
    throw CVadudCollectorException("Invalid collector name \"%S\"", method, nullptr,
                                   std::string(name));
  }
  return FindDataFile(RecordFolder(settings_, patFullPathCollectors), file);
}

int CVadudCollector::Exists(std::string_view name) const {
  // A file-system error reads as 0 instead of throwing, but a name that is not plain still throws
  // from PathOf.
  std::error_code error;
  return std::filesystem::is_regular_file(PathOf(name, "Exists"), error) ? 1 : 0;
}

int CVadudCollector::OpenCollector(std::string_view name, int /*mode*/) {
  const std::string path = PathOf(name, "OpenCollector");
  CBFile file;
  try {
    file.OpenFile(path, 3, CVadudRecordReader::kUnits);
  } catch (const CException& caught) {
    throw CVadudCollectorException("Cannot open collector file %S", "OpenCollector", &caught,
                                   path);
  }
  return 0;
}

int CVadudCollector::ReadCollector(std::string_view name) {
  OpenCollector(name, 0);
  const std::string path = PathOf(name, "OpenCollector");
  CVadudRecordReader record;
  record.Open(path);
  // Each section length passes through Count, so a negative length stops the read with the
  // collector's error.
  auto count = [&] { return record.Count<CVadudCollectorException>("ReadCollector", path); };
  record.Int();
  record.Text();
  record.Date();
  record.Date();
  record.Texts(2);
  CollectorId = record.Int();
  DefinitionName = record.Text();
  CollectorKind = record.Int();
  record.Int();
  record.Texts(count());
  if (CollectorKind == 1) {
    record.Texts(4);
    record.Ints(2);
    record.Text();
    record.Int();
    record.Text();
    record.Int();
    record.Text();
  }
  // Kind 2 reads the triples, two texts, then entries of one text and four ints.
  if (CollectorKind >= 2 && CollectorKind <= 5) {
    const int32_t triples = count();
    // Only kinds with a triples section replace the table; other kinds leave the previous triples
    // in place.
    std::lock_guard hold(triples_lock_);
    triples_.clear();
    for (int32_t entry = 0; entry < triples; ++entry) {
      std::string key = record.Text();
      std::string second = record.Text();
      std::string third = record.Text();
      triples_.emplace(std::move(key), std::make_pair(std::move(second), std::move(third)));
    }
    record.Texts(2);
  }
  if (CollectorKind == 2) {
    const int32_t entries = count();
    for (int32_t entry = 0; entry < entries; ++entry) {
      record.Text();
      record.Ints(4);
    }
  }
  if (CollectorKind == 5) {
    record.Ints(6);
    record.Text();
    record.Ints(2);
    record.Text();
  }
  if (CollectorKind == 3 || CollectorKind == 4) {
    const int32_t entries = count();
    for (int32_t entry = 0; entry < entries; ++entry) {
      record.Texts(2);
      record.Int();
    }
  }
  record.Close();
  // The definition's own errors pass through unchanged.
  definition_.ReadDefinition(DefinitionName);
  return 0;
}
