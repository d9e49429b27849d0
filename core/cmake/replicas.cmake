# The records of the items that a data folder holds as replicas.
target_sources(nvx_core PRIVATE
  sharing/ReplicaRecord.cpp
)
