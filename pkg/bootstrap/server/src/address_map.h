// How the boot reaches memory: addresses of the loader image as the board
// translates them to physical ones, and physical ones to the addresses the
// loader writes through. Identity on the boards built so far; the loader
// reaches what lies there through the range operations of phys_memory.h.
// Layer: modules [loader_modules].
#pragma once

class Address_map {
public:
  virtual ~Address_map() {}
  // A run-time address inside the loader image -> its physical address.
  virtual unsigned long long image_to_phys(unsigned long long a) { return a; }
  // A physical address -> the address the loader reads and writes it at.
  virtual unsigned long long phys_to_loader(unsigned long long a) { return a; }
};
