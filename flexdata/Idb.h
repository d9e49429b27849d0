// The interface of the flex-data server's class `db`, as its clients see
// it: the methods in slot order with their defaults. Every method returns
// an HRESULT: S_OK, or DISP_E_EXCEPTION with an error record on the
// calling thread (platform/ComStatus.h) whose source is "Dravel.db.5.0".
// Objects are created by ProgID and used from the thread that created them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ComStatus.h"

namespace dravel {

// The automation Boolean of 16 bits: true is -1, false 0.
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr char kDravelProgId[] = "Dravel.db";
inline constexpr char kDravelVersionedProgId[] = "Dravel.db.5.0";

class Idb {
 public:
  virtual ~Idb() = default;
  virtual HRESULT CreateIndex(const std::u16string& IndexName, int32_t CollectorId = -1,
                              VARIANT_BOOL SupportScore = VARIANT_TRUE,
                              VARIANT_BOOL SupportPhrases = VARIANT_TRUE,
                              VARIANT_BOOL UseStemming = VARIANT_TRUE,
                              VARIANT_BOOL UseUnicode = VARIANT_FALSE,
                              const std::u16string& Separators = u"",
                              VARIANT_BOOL UseDefaultSeparators = VARIANT_TRUE,
                              VARIANT_BOOL SaveConnection = VARIANT_FALSE,
                              int32_t ChunkCount = 1, int32_t InitialChunkCount = 1,
                              int32_t IndexAddId = -1) = 0;
  virtual HRESULT InsertIntoIndex(const std::u16string& SQLPart, const std::u16string& Text) = 0;
  virtual HRESULT CloseIndex() = 0;
  virtual HRESULT ConnectToDatabase(const std::u16string& dsn, const std::u16string& uid = u"",
                                    const std::u16string& pwd = u"") = 0;
  virtual HRESULT SetGroup(const std::u16string& Group) = 0;
  virtual HRESULT SetDataPath(const std::u16string& DataPath) = 0;
  virtual HRESULT InsertIntoBuffer(const std::u16string& Text) = 0;
  virtual HRESULT DeleteFromIndex(const std::u16string& FindexName, int32_t Key) = 0;
  virtual HRESULT ConnectToServer(const std::u16string& sServerName) = 0;
  virtual HRESULT DisconnectFromServer() = 0;
  virtual HRESULT SetProcessRights() = 0;
  virtual HRESULT GetVersion(std::u16string* retval) = 0;
  virtual HRESULT SetDBConnectionString(const std::u16string& ConnectionString,
                                        const std::u16string& DBDisplayName = u"") = 0;
  virtual HRESULT OpenIndexForRebuild(const std::u16string& IndexName, int32_t CollectorId = -1,
                                      int32_t IndexAddId = -1) = 0;
  virtual HRESULT OpenIndexForUpdate(const std::u16string& IndexName,
                                     int32_t CollectorId = -1) = 0;
};

}  // namespace dravel
