#pragma once
// A thread's warp-group MMA accumulator registers as the instruction layer's
// host twin hands them to kernels: every read or write of one is shown to
// the stand-in (note_access) when it is made, however the kernel reaches it:
//   - a subscript gives a RegisterReference, read or written when used;
//   - begin() / end() give a RegisterPointer, each dereference of which is an
//     access, so that a pointer kept across MMAs still shows its reads;
//   - copying the array (the twin's copy constructor and assignment) reads
//     every register.
// A plain reference bound to one register (`uint32_t& r = *p`) and kept is
// the one way left to reach it unseen.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "hostgpu/wgmma.h"

namespace hostgpu::wgmma {

// One register of an accumulator array.
class RegisterReference {
 public:
  RegisterReference(uint32_t* registers, std::ptrdiff_t index) : registers_(registers), index_(index) {}

  operator uint32_t() const {
    note_access(registers_);
    return registers_[index_];
  }
  RegisterReference& operator=(uint32_t value) {
    note_access(registers_);
    registers_[index_] = value;
    return *this;
  }
  RegisterReference& operator=(const RegisterReference& other) { return *this = static_cast<uint32_t>(other); }
  RegisterReference& operator+=(uint32_t value) { return *this = static_cast<uint32_t>(*this) + value; }
  RegisterReference& operator-=(uint32_t value) { return *this = static_cast<uint32_t>(*this) - value; }
  RegisterReference& operator^=(uint32_t value) { return *this = static_cast<uint32_t>(*this) ^ value; }
  RegisterReference& operator|=(uint32_t value) { return *this = static_cast<uint32_t>(*this) | value; }
  RegisterReference& operator&=(uint32_t value) { return *this = static_cast<uint32_t>(*this) & value; }

 private:
  uint32_t* registers_;  // the array's first register, as the stand-in knows it
  std::ptrdiff_t index_;
};

// A pointer into an accumulator array: a random-access iterator whose every
// dereference is an access to the array.
class RegisterPointer {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = uint32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = uint32_t*;
  using reference = uint32_t&;

  RegisterPointer(uint32_t* registers, std::ptrdiff_t index) : registers_(registers), index_(index) {}

  uint32_t& operator*() const { return (*this)[0]; }
  uint32_t& operator[](std::ptrdiff_t offset) const {
    note_access(registers_);
    return registers_[index_ + offset];
  }
  RegisterPointer& operator++() {
    ++index_;
    return *this;
  }
  RegisterPointer operator++(int) {
    RegisterPointer before = *this;
    ++index_;
    return before;
  }
  RegisterPointer& operator--() {
    --index_;
    return *this;
  }
  RegisterPointer operator--(int) {
    RegisterPointer before = *this;
    --index_;
    return before;
  }
  RegisterPointer& operator+=(std::ptrdiff_t n) {
    index_ += n;
    return *this;
  }
  RegisterPointer& operator-=(std::ptrdiff_t n) {
    index_ -= n;
    return *this;
  }
  friend RegisterPointer operator+(RegisterPointer p, std::ptrdiff_t n) { return p += n; }
  friend RegisterPointer operator+(std::ptrdiff_t n, RegisterPointer p) { return p += n; }
  friend RegisterPointer operator-(RegisterPointer p, std::ptrdiff_t n) { return p -= n; }
  // Pointers into the same array compare by index.
  friend std::ptrdiff_t operator-(const RegisterPointer& a, const RegisterPointer& b) { return a.index_ - b.index_; }
  friend bool operator==(const RegisterPointer& a, const RegisterPointer& b) {
    return a.registers_ == b.registers_ && a.index_ == b.index_;
  }
  friend bool operator!=(const RegisterPointer& a, const RegisterPointer& b) { return !(a == b); }
  friend bool operator<(const RegisterPointer& a, const RegisterPointer& b) { return a.index_ < b.index_; }
  friend bool operator>(const RegisterPointer& a, const RegisterPointer& b) { return a.index_ > b.index_; }
  friend bool operator<=(const RegisterPointer& a, const RegisterPointer& b) { return a.index_ <= b.index_; }
  friend bool operator>=(const RegisterPointer& a, const RegisterPointer& b) { return a.index_ >= b.index_; }

 private:
  uint32_t* registers_;  // the array's first register, as the stand-in knows it
  std::ptrdiff_t index_;
};

}  // namespace hostgpu::wgmma
