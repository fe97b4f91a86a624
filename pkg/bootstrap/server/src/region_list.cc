// A bounded, ordered list of regions: insertion with its limits and overlap
// rules, cutting out, merging, the ordered dump and the free-block search.
// Layer: regions [loader_regions].
#include "region_list.h"

#include <stdio.h>

#include "page.h"
#include "support.h"

namespace {

const unsigned long long All_ones = ~0ull;

// Rounds a up to a multiple of 2^align_exp; false when that passes the top
// of the address space.
bool align_up(unsigned long long a, unsigned align_exp, unsigned long long *result) {
  if (align_exp >= 64) {
    *result = 0;
    return a == 0;
  }
  unsigned long long mask = (1ull << align_exp) - 1;
  if (a > All_ones - mask) return false;
  *result = (a + mask) & ~mask;
  return true;
}

}  // namespace

void Region_list::init(Region *first, Region *max, const char *name,
                       unsigned long long max_combined_size, unsigned long long address_limit) {
  _first = first;
  _end = first;
  _max = max;
  _name = name;
  _max_combined_size = max_combined_size;
  _address_limit = address_limit;
  _combined_size = 0;
}

// Drops (false) or shortens r at the address limit; all ones means no limit,
// so that a region may end at the very top.
bool Region_list::apply_address_limit(Region &r) const {
  if (_address_limit == All_ones) return true;
  if (r.begin() >= _address_limit) {
    printf("  Dropping '%s' region ", _name);
    r.print_range();
    printf(" due to %lld MB address limit\n", (long long)(_address_limit >> 20));
    return false;
  }
  if (r.end() >= _address_limit) {
    printf("  Limiting '%s' region ", _name);
    r.print_range();
    r.end(_address_limit - 1);
    printf(" to ");
    r.print_range();
    printf(" due to %lld MB address limit\n", (long long)(_address_limit >> 20));
  }
  return true;
}

// Drops (false) or shortens r at the size limit; all ones means no limit.
bool Region_list::apply_size_limit(Region &r) const {
  if (_max_combined_size == All_ones) return true;
  if (_combined_size >= _max_combined_size) {
    printf("  Dropping '%s' region ", _name);
    r.print_range();
    printf(" due to %lld MB size limit\n", (long long)(_max_combined_size >> 20));
    return false;
  }
  // end - begin >= room is size > room without the size of the whole
  // address space wrapping to 0.
  unsigned long long room = _max_combined_size - _combined_size;
  if (r.end() - r.begin() >= room) {
    printf("  Limiting '%s' region ", _name);
    r.print_range();
    r.end(r.begin() + room - 1);
    printf(" to ");
    r.print_range();
    printf(" due to %lld MB size limit\n", (long long)(_max_combined_size >> 20));
  }
  return true;
}

void Region_list::add(Region const &region, bool may_overlap) {
  if (region.invalid()) {
    printf("  WARNING: trying to add invalid region to %s list.\n", _name);
    return;
  }
  Region r = region;
  if (!apply_address_limit(r) || !apply_size_limit(r)) return;
  add_nolimitcheck(r, may_overlap);
}

void Region_list::add_nolimitcheck(Region const &r, bool may_overlap) {
  if (r.begin() == r.end()) return;

  if (full()) {
    optimize();
    if (full()) panic("Bootstrap: %s: Region overflow\n", "add_nolimitcheck");
  }

  Region *slot = _end;
  if (_end != _first && r.begin() <= (_end - 1)->end()) {
    for (Region *p = _first; p < _end; ++p) {
      if (p->end() < r.begin()) continue;
      if (!may_overlap && r.end() >= p->begin()) {
        printf("  New region for list %s:\t", _name);
        r.print();
        printf("  overlaps with:         \t");
        p->print();
        dump();
        panic("region overlap");
      }
      slot = p;
      break;
    }
  }

  for (Region *p = _end; p > slot; --p) *p = *(p - 1);
  *slot = r;
  ++_end;
  _combined_size += r.size();
}

namespace {

bool joins(Region const &p, Region const &r) {
  return p.name() == r.name() && (r.begin() == 0 || p.end() >= r.begin() - 1) &&
         (r.end() == All_ones || p.begin() <= r.end() + 1);
}

bool same_attributes(Region const &p, Region const &q) {
  return p.name() == q.name() && p.type() == q.type() && p.sub_type() == q.sub_type() &&
         p.kip_flag() == q.kip_flag();
}

}  // namespace

// Whether add_joined(r) would leave the list as it is: one stored region of
// r's attributes holds r and joins no other, and taking it out and adding it
// again would put it back in its place, untouched by the limits. The common
// case when a map is read again, found in one pass.
bool Region_list::holds_joined(Region const &r) const {
  Region const *holder = nullptr;
  for (Region const *p = _first; p < _end; ++p) {
    if (!joins(*p, r)) continue;
    if (holder || !p->contains(r)) return false;
    holder = p;
  }
  if (!holder || !same_attributes(*holder, r) || holder->invalid() ||
      holder->begin() == holder->end())
    return false;
  // add_nolimitcheck's slot: the first region whose end reaches the begin,
  // unless the last one's does not (then the end of the list).
  for (Region const *p = _first; p < holder; ++p)
    if (p->end() >= holder->begin()) return false;
  if (holder + 1 < _end &&
      ((holder + 1)->end() < holder->begin() || (_end - 1)->end() < holder->begin()))
    return false;
  return fits_limits(*holder);
}

// Whether add would store r, once taken out, unchanged.
bool Region_list::fits_limits(Region const &r) const {
  if (_address_limit != All_ones && r.end() >= _address_limit) return false;
  if (_max_combined_size == All_ones) return true;
  unsigned long long others = _combined_size - r.size();
  return others < _max_combined_size && r.end() - r.begin() < _max_combined_size - others;
}

bool Region_list::add_joined(Region r) {
  if (holds_joined(r)) return true;
  for (Region *p = _first; p < _end;) {
    if (!joins(*p, r)) {
      ++p;
      continue;
    }
    if (p->begin() < r.begin()) r.begin(p->begin());
    if (p->end() > r.end()) r.end(p->end());
    _combined_size -= p->size();
    remove(p);
  }
  if (full()) return false;
  add(r, true);
  return true;
}

Region *Region_list::find(Region const &range) {
  for (Region *p = _first; p < _end; ++p)
    if (p->overlaps(range)) return p;
  return nullptr;
}

Region *Region_list::contains(Region const &range) {
  for (Region *p = _first; p < _end; ++p)
    if (p->contains(range)) return p;
  return nullptr;
}

void Region_list::remove(Region *r) {
  for (Region *p = r; p + 1 < _end; ++p) *p = *(p + 1);
  --_end;
}

bool Region_list::sub(Region const &range) {
  Region *r = contains(range);
  if (!r) return false;

  bool same_begin = r->begin() == range.begin();
  bool same_end = r->end() == range.end();
  if (same_begin && same_end) {
    remove(r);
  } else if (same_begin) {
    r->begin(range.end() + 1);
  } else if (same_end) {
    r->end(range.begin() - 1);
  } else {
    Region tail = *r;
    tail.begin(range.end() + 1);
    r->end(range.begin() - 1);
    add(tail);
  }
  return true;
}

static bool mergeable(Region const &p, Region const &q) {
  // Names are compared as pointers: two modules with the same command line
  // are still two modules.
  return p.type() == q.type() && p.sub_type() == q.sub_type() && p.name() == q.name() &&
         p.kip_flag() == q.kip_flag() && page::down(q.begin()) <= page::up_saturated(p.end());
}

void Region_list::optimize() {
  Region *p = _first;
  while (p + 1 < _end) {
    Region *q = p + 1;
    if (!mergeable(*p, *q)) {
      p = q;
      continue;
    }
    // A successor stored with overlap allowed may end before p: keep the
    // larger end so that merging never shrinks p.
    if (q->end() > p->end()) p->end(q->end());
    remove(q);
  }
}

void Region_list::dump() {
  printf("Regions of list '%s'\n", _name);
  // Ascending order of begin without reordering the storage; regions with
  // equal begins (overlap allowed) print in storage order.
  const Region *last = nullptr;
  for (const Region *n = _first; n < _end; ++n) {
    const Region *next = nullptr;
    for (const Region *p = _first; p < _end; ++p) {
      bool after_last = !last || p->begin() > last->begin() ||
                        (p->begin() == last->begin() && p > last);
      if (!after_last) continue;
      if (!next || p->begin() < next->begin()) next = p;
    }
    next->print();
    last = next;
  }
}

unsigned long long Region_list::find_free(Region const &search, unsigned long long size,
                                          unsigned align_exp) {
  ASSERT(size > 0);
  unsigned long long c;
  if (!align_up(search.begin(), align_exp, &c)) return 0;
  for (;;) {
    if (size - 1 > All_ones - c) return 0;
    unsigned long long e = c + size - 1;
    if (e > search.end()) return 0;
    Region *used = find(Region(c, e));
    if (!used) return c;
    if (used->end() == All_ones) return 0;
    if (!align_up(used->end() + 1, align_exp, &c)) return 0;
  }
}
