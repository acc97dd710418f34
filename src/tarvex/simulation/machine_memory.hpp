#pragma once

namespace tarvex::v1 {

// Bytes of memory this process may use: the machine's physical memory, or the limit of the
// memory control group it runs in when that is lower. Read once; +inf when the machine does
// not tell.
double usable_memory_bytes();

}  // namespace tarvex::v1
