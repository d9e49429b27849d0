/*
 * Fills the class registry. Each ProgID under "Halmora." gets a factory that makes a fresh object
 * of its class, and a static registrar runs the whole registration when the library loads.
 * nvxConnection alone is made through its Create function rather than by plain make_shared.
 */
#include "objectmodel/Halmora.h"

#include <memory>

#include "builder/db.h"
#include "flexdata/db.h"
#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxDataSourceNames.h"
#include "objectmodel/nvxError.h"
#include "objectmodel/nvxGroups.h"
#include "objectmodel/nvxRecordset.h"
#include "objectmodel/nvxServer.h"
#include "objectmodel/nvxServers.h"
#include "objectmodel/nvxTables.h"
#include "objectmodel/nvxUtilities.h"
#include "search/ZiVuz.h"
#include "system/db.h"

namespace {

template <class T>
void Register(const char* progid) {
  // Each call of the factory builds a new T held by shared_ptr and hands it out as its ComObject
  // base.
  RegisterClassFactory(progid,
                       [] { return std::static_pointer_cast<ComObject>(std::make_shared<T>()); });
}

// Loading the library registers its classes, as self-registration would.
struct CRegistrar {
  // This is a namespace-scope object, so its constructor runs during the library's static
  // initialisation.
  CRegistrar() { RegisterObjectModelClasses(); }
} g_registrar;

}  // namespace

HRESULT RegisterObjectModelClasses() {
  RegisterClassFactory("Halmora.nvxConnection",
                       [] { return std::static_pointer_cast<ComObject>(nvxConnection::Create()); });
  Register<nvxRecordset>("Halmora.nvxRecordset");
  Register<nvxServer>("Halmora.nvxServer");
  Register<nvxServers>("Halmora.nvxServers");
  Register<nvxDataSourceName>("Halmora.nvxDataSourceName");
  Register<nvxDataSourceNames>("Halmora.nvxDataSourceNames");
  Register<nvxGroup>("Halmora.nvxGroup");
  Register<nvxGroups>("Halmora.nvxGroups");
  Register<nvxIndex>("Halmora.nvxIndex");
  Register<nvxIndexes>("Halmora.nvxIndexes");
  Register<nvxOrder>("Halmora.nvxOrder");
  Register<nvxOrders>("Halmora.nvxOrders");
  Register<nvxTable>("Halmora.nvxTable");
  Register<nvxTables>("Halmora.nvxTables");
  Register<nvxColumn>("Halmora.nvxColumn");
  Register<nvxColumns>("Halmora.nvxColumns");
  Register<nvxUtilities>("Halmora.nvxUtilities");
  Register<nvxError>("Halmora.nvxError");
  ::DllRegisterServer();
  // Named here so that the flex-data library is loaded with this one.
  dravel::RegisterDbClass();
  norvex::RegisterDbClass();
  kestrin::RegisterDbClass();
  // Returns S_OK on every path that reaches here; the results of the calls above are not looked
  // at.
  return S_OK;
}
