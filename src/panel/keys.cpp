#include "panel/keys.h"

const key_binding *find_key(int key) {
  for (const key_binding &binding : key_table) {
    if (binding.key == key) return &binding;
  }
  return nullptr;
}
