// Device copies of host data for tests: an array freed with its object, and a
// set of matrices whose values and records are both in device memory. Every
// runtime call is checked with EXPECT, so a failed placement fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fields/m31.h"
#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"

// How an empty host array is placed: as no block at all (a null pointer,
// which the code under test must then never touch), or as a one-byte block,
// so that an empty buffer still has a device address.
enum class EmptyArray { Null, OneByte };

template <class E>
class DeviceArray {
 public:
  explicit DeviceArray(const std::vector<E>& host, EmptyArray empty = EmptyArray::Null) : size_(host.size()) {
    if (size_ == 0 && empty == EmptyArray::Null) return;
    EXPECT_EQ(cudaMalloc(&ptr_, size_ == 0 ? 1 : bytes()), cudaSuccess);
    if (size_ != 0) {
      EXPECT_EQ(cudaMemcpy(ptr_, host.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
    }
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  ~DeviceArray() {
    if (ptr_ != nullptr) cudaFree(ptr_);
  }

  E* get() const { return ptr_; }
  size_t size() const { return size_; }

  std::vector<E> read() const {
    std::vector<E> host(size_);
    if (size_ != 0) {
      EXPECT_EQ(cudaMemcpy(host.data(), ptr_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return host;
  }
  // The contents as raw 32-bit words: mismatches then print as numbers.
  std::vector<uint32_t> words() const {
    static_assert(sizeof(E) == 4, "read as words");
    std::vector<uint32_t> w(size_);
    if (size_ != 0) {
      EXPECT_EQ(cudaMemcpy(w.data(), ptr_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return w;
  }
  // Sets every element to the raw word `word`, e.g. a marker no result can be.
  void fill(uint32_t word) {
    static_assert(sizeof(E) == 4, "filled with words");
    const std::vector<uint32_t> w(size_, word);
    if (size_ != 0) {
      EXPECT_EQ(cudaMemcpy(ptr_, w.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
    }
  }

 private:
  size_t bytes() const { return size_ * sizeof(E); }
  size_t size_;
  E* ptr_ = nullptr;
};

// A row-major matrix on the host; width 0 holds no values.
struct HostMatrix {
  uint64_t width;
  uint64_t height;
  std::vector<m31::M31> values;
};

// The matrices' values and the record array, all in device memory. Records
// of width 0 get a null `values`: the kernels must not read it.
class DeviceMatrixSet {
 public:
  explicit DeviceMatrixSet(const std::vector<HostMatrix>& set, EmptyArray empty = EmptyArray::Null) {
    std::vector<matrix::Matrix<m31::M31>> records;
    for (const HostMatrix& m : set) {
      m31::M31* values = nullptr;
      if (m.width != 0) {
        values_.push_back(std::make_unique<DeviceArray<m31::M31>>(m.values, empty));
        values = values_.back()->get();
      }
      records.push_back({values, m.width, m.height});
    }
    records_ = std::make_unique<DeviceArray<matrix::Matrix<m31::M31>>>(records, empty);
  }
  const matrix::Matrix<m31::M31>* get() const { return records_->get(); }

 private:
  std::vector<std::unique_ptr<DeviceArray<m31::M31>>> values_;
  std::unique_ptr<DeviceArray<matrix::Matrix<m31::M31>>> records_;
};
