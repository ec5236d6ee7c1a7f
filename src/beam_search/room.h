// Reusing the memory of a finished search.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_ROOM_H_
#define QUARN_BEAM_SEARCH_ROOM_H_

#include <iterator>

namespace quarn {

// Gives `mine` the storage of `used` when that is larger, keeping what
// `mine` holds; `used` is left with what is no longer needed.  A search
// takes its containers' room from the previous call's this way, so that
// back-to-back calls touch memory they already own instead of fresh pages.
// Only capacities change, never contents: results cannot depend on it.
template <typename Container>
void take_room(Container& mine, Container& used) {
  if (used.capacity() <= mine.capacity()) return;
  used.clear();
  used.insert(used.end(), std::make_move_iterator(mine.begin()),
              std::make_move_iterator(mine.end()));
  mine.swap(used);
}

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_ROOM_H_
