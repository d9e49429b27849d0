# The files of one order as a replaced set, and undoing a cut-off publish.
target_sources(nvx_core PRIVATE
  sharing/OrderReplace.cpp
)
