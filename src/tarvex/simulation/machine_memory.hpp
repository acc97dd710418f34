#pragma once

namespace tarvex::v1 {

// Bytes of memory this process may use: the machine's physical memory, or the limit of the
// memory control group it runs in, or the process's address-space or data limit, whichever
// is lowest. The machine's figures are read once, the process's limits at every call; +inf
// when nothing tells.
double usable_memory_bytes();

}  // namespace tarvex::v1
