// A lower bound found by a few steps forward before a search, for lookups in mostly ascending
// order over the committed map and the write set alike.
#pragma once

namespace morvel {

// The first position from `it` on for which `below` (its key sorts below the one looked up) is
// false, found by up to `steps` steps forward, else by `search()`. Every key before `it` sorts
// below the one looked up.
template <class It, class Below, class Search>
It step_or_search(It it, It last, int steps, Below&& below, Search&& search) {
  for (int i = 0; i < steps; ++i, ++it) {
    if (it == last || !below(it)) return it;
  }
  return search();
}

}  // namespace morvel
