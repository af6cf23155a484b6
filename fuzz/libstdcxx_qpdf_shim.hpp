// Force-included (clang only) into the files that include qpdf's headers.
//
// qpdf's JSON.hh keeps a std::vector<JSON> in a class nested inside JSON, whose defaulted
// virtual destructor overrides a base destructor. clang defines that destructor on the spot,
// and in C++20 mode and later libstdc++ 12 makes std::vector's destructor constexpr, which clang
// instantiates at once, while JSON is still incomplete: the header does not compile (g++
// defers the instantiation and is fine; clang 16 and 19 both fail).
//
// This declares std::vector<JSON> as a class of the same layout (three pointers) whose members
// are only declared, so nothing is instantiated early. The files built with it never create,
// copy or destroy a JSON array; any such use would fail to link, not misbehave.
#pragma once
#include <memory>
#include <vector>

class JSON;

template <>
class std::vector<JSON, std::allocator<JSON>> {
 public:
  vector() noexcept;
  vector(const vector&);
  vector& operator=(const vector&);
  ~vector();

 private:
  JSON* start_;
  JSON* finish_;
  JSON* end_of_storage_;
};
