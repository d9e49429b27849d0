#pragma once
// CObjectModelError is the one failure the console sees from the object
// model: a number and a text. The object model's own errors carry the
// numbers below with their fixed texts; engine failures carry the engine's
// catalogue number (or 0) and the engine's own text. Copyable, no
// ownership; what() gives the text in UTF-8.
#include <QString>
#include <stdexcept>

namespace console {

enum nvxErrorNumbers {
  errCONNECTION_NOT_SET = 7000,
  errINVALID_NORVEX_SQL = 7001,
  errCANNOT_DELETE_PUBLIC_GROUP = 7002,
  errCANNOT_REMOVE_LOCAL_HOST = 7003,
  errINDEX_DOES_NOT_EXIST = 7004,
  errORDER_DOES_NOT_EXIST = 7005,
  errSERVER_DOES_NOT_EXIST = 7006,
};

enum nvxWarningNumbers { warDSN_NOT_ADDED = 8000 };

class CObjectModelError : public std::runtime_error {
 public:
  CObjectModelError(int number, const QString& description);
  // The object model's own error of that number with its fixed text.
  // Requires: number is one of nvxErrorNumbers or nvxWarningNumbers.
  static CObjectModelError OfNumber(int number, const QString& parameter = {});

  int Number() const { return number_; }
  const QString& Description() const { return description_; }

 private:
  int number_;
  QString description_;
};

// The fixed text of an object-model error or warning ("%1" of the warning
// filled with parameter); empty for any other number.
QString ObjectModelErrorText(int number, const QString& parameter = {});

}  // namespace console
