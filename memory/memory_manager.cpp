// Placeholder memory manager: small objects only, released all at once.

#include <cstdlib>
#include <vector>

#include "decoder/errors.h"
#include "decoder/selectors.h"

namespace {
std::vector<void*> blocks;
system_methods* current = nullptr;
void* alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) fail(*current, "Insufficient memory (case %d)", 1);
  blocks.push_back(p);
  return p;
}
void release() {
  for (void* p : blocks) std::free(p);
  blocks.clear();
}
}  // namespace

void install_memory_methods(system_methods& sys) {
  current = &sys;
  sys.alloc_small = alloc;
  sys.alloc_bulk = alloc;
  sys.release_all = release;
  sys.memory_cap = 0;
}
