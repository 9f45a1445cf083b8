// Saving a committed tree and loading it back. The record is little-endian:
// magic "M31TREE", version, layout, digest length, parameters' digest, the
// shapes, then every matrix's rows and every layer's digests (with its
// padding), and a checksum of all before it. Loading rebuilds the plan from
// the shapes, so a record that fits its own sizes still cannot place a layer
// where the plan does not expect it.
#include <cstring>
#include <string>

#include "gpu-utils/error.h"
#include "merkle/tree.h"

namespace merkle {

namespace {

// The seven letters and the string's terminator make eight bytes, and save and load handle all
// eight.
constexpr char kMagic[8] = "M31TREE";
// Load refuses any other value, so a change to the record's format needs a new number here.
constexpr uint32_t kVersion = 1;

// FNV-1a, 64 bits: catches damage and mismatched parameters, not forgery.
uint64_t fnv1a(const uint8_t* p, uint64_t n, uint64_t h = 14695981039346656037ull) {
  // The running value comes in as `h`, so a second range can continue from the first one's result;
  // an empty range returns `h` unchanged. The multiplication wraps modulo 2^64 by design.
  for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Appends the raw bytes of each value in host byte order. Fields go in one at a time, so no struct
// padding reaches the record. An append may move the buffer, so pointers into `out` do not outlive
// it.
struct Writer {
  std::vector<uint8_t> out;
  template <class T>
  void put(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(T));
  }
};

// A cursor over memory it does not own; `left` counts what may still be read, and both readers
// compare against it before moving.
struct Reader {
  const uint8_t* p;
  uint64_t left;
  template <class T>
  T get() {
    if (left < sizeof(T)) argument_error("the tree record is truncated", "load", M31_HERE);
    T v;
    // Copied rather than cast because fields are packed: the 8-byte parameters' digest starts at
    // offset 8 + 4 + 4 + 4 = 20, which is not a multiple of 8.
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    left -= sizeof(T);
    return v;
  }
  // Hands out a pointer into the record without copying, so the record must stay alive while the
  // pointer is used.
  const uint8_t* take(uint64_t bytes) {
    if (left < bytes) argument_error("the tree record is truncated", "load", M31_HERE);
    const uint8_t* at = p;
    p += bytes;
    left -= bytes;
    return at;
  }
};

[[noreturn]] void refuse(const std::string& message) { argument_error(message.c_str(), "load", M31_HERE); }

// Turns a status into an exception for functions whose return value is already taken by their
// result, such as save and parameters_digest.
void raise_failure(cudaError_t status, const char* function) {
  if (status != cudaSuccess) throw KovrelError(status, std::string("by: ") + function);
}

// The digest of what the hasher computes with: its shape and both tables,
// read back from the device.
uint64_t parameters_digest(const poseidon2::Poseidon2<M31>& hasher, cudaStream_t stream) {
  const auto& c = hasher.constants;
  const uint32_t head[] = {hasher.width, hasher.rate, uint32_t(c.alpha), uint32_t(c.internal_rounds),
                           uint32_t(c.external_rounds), uint32_t(c.mds_type), uint32_t(c.diffusion)};
  // Round constants come first and the diagonal after them. With width 16, 8 external and 14
  // internal rounds, that is 128 + 14 = 142 constants, then 16 diagonal entries from index 142.
  // This order feeds the digest, so changing it would make existing records mismatch.
  std::vector<M31> tables(uint64_t(c.width) * c.external_rounds + c.internal_rounds + c.width);
  const uint64_t rc = uint64_t(c.width) * c.external_rounds + c.internal_rounds;
  raise_failure(checked(cudaMemcpyAsync(tables.data(), c.round_constants, rc * sizeof(M31), cudaMemcpyDeviceToHost,
                                        stream),
                        "cudaMemcpyAsync(tables, round_constants, bytes, cudaMemcpyDeviceToHost, stream)", M31_HERE),
                "parameters_digest");
  raise_failure(checked(cudaMemcpyAsync(tables.data() + rc, c.internal_matrix_diag, c.width * sizeof(M31),
                                        cudaMemcpyDeviceToHost, stream),
                        "cudaMemcpyAsync(tables + rc, diag, bytes, cudaMemcpyDeviceToHost, stream)", M31_HERE),
                "parameters_digest");
  // Both copies are only queued until here; hashing `tables` earlier could read unfinished data.
  raise_failure(checked(cudaStreamSynchronize(stream), "cudaStreamSynchronize(stream)", M31_HERE),
                "parameters_digest");
  const uint64_t h = fnv1a(reinterpret_cast<const uint8_t*>(head), sizeof(head));
  return fnv1a(reinterpret_cast<const uint8_t*>(tables.data()), tables.size() * sizeof(M31), h);
}

}  // namespace

uint64_t Tree::saved_size() const {
  if (!committed_) argument_error("nothing has been committed", "saved_size", M31_HERE);
  uint64_t elements = 0;
  for (const MatrixShape& s : plan_.shapes) elements += s.width * s.height;
  for (const Layer& layer : plan_.layers) elements += (layer.nodes + layer.padded) * digest_len_;
  // Must agree with what save writes. The fixed part is 8 + 12 + 16 + 4 = 40 bytes, where the two
  // 64-bit words are the parameters' digest and the closing checksum; each shape adds 16. One 3 by
  // 4 matrix whose layers hold 7 unpadded nodes of 8 elements gives 40 + 16 + (12 + 56) * 4 = 328
  // bytes, with 4-byte elements.
  return sizeof(kMagic) + 3 * sizeof(uint32_t) + 2 * sizeof(uint64_t) + sizeof(uint32_t) +
         plan_.shapes.size() * 2 * sizeof(uint64_t) + elements * sizeof(M31);
}

std::vector<uint8_t> Tree::save() {
  if (!committed_) argument_error("nothing has been committed", "save", M31_HERE);
  raise_failure(wait(), "save");
  Writer w;
  w.out.insert(w.out.end(), kMagic, kMagic + sizeof(kMagic));
  // The fields from here on go out in the order and with the widths that load reads them back.
  w.put(kVersion);
  w.put(int32_t(layout_));
  w.put(digest_len_);
  w.put(parameters_digest(hasher_, stream_));
  w.put(uint32_t(plan_.shapes.size()));
  for (const MatrixShape& s : plan_.shapes) {
    w.put(s.width);
    w.put(s.height);
  }
  // Rows and layers are copied straight into the record, then one wait.
  std::vector<std::pair<const M31*, uint64_t>> pieces;
  // Matrices in shape order, then layers in plan order: load walks the record in the same
  // sequence, and no piece carries a length of its own.
  for (size_t m = 0; m < plan_.shapes.size(); ++m)
    pieces.push_back({values_[m], plan_.shapes[m].width * plan_.shapes[m].height});
  for (const Layer& layer : plan_.layers) pieces.push_back({d_layers_ + layer.offset, (layer.nodes + layer.padded) * digest_len_});
  uint64_t at = w.out.size(), total = 0;
  for (const auto& piece : pieces) total += piece.second * sizeof(M31);
  // Sized in full before the first copy is queued, because the copies write into this buffer and
  // it must not move until the wait below.
  w.out.resize(at + total);
  for (const auto& [from, count] : pieces) {
    if (count != 0)
      raise_failure(checked(cudaMemcpyAsync(w.out.data() + at, from, count * sizeof(M31), cudaMemcpyDeviceToHost,
                                            stream_),
                            "cudaMemcpyAsync(record, piece, bytes, cudaMemcpyDeviceToHost, stream)", M31_HERE),
                    "save");
    at += count * sizeof(M31);
  }
  raise_failure(checked(cudaStreamSynchronize(stream_), "cudaStreamSynchronize(stream)", M31_HERE), "save");
  // The checksum is computed before put appends it, so it covers everything but itself. It needs
  // the finished copies, hence the wait first.
  w.put(fnv1a(w.out.data(), w.out.size()));
  return w.out;
}

// Parses and checks the whole record before releasing what the tree holds, so a refused record
// leaves the current plan and buffers in place. Only then are device blocks allocated and filled.
cudaError_t Tree::load(const uint8_t* bytes, uint64_t size, const device_context::DeviceContext& ctx) {
  // The minimum of 16 bytes also keeps the subtraction that sets up the reader from wrapping below
  // zero.
  if (size < sizeof(kMagic) + sizeof(uint64_t) || std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0)
    refuse("not a saved tree (no M31TREE header)");
  uint64_t sum;
  std::memcpy(&sum, bytes + size - sizeof(sum), sizeof(sum));
  Reader r{bytes + sizeof(kMagic), size - sizeof(kMagic) - sizeof(sum)};
  const uint32_t version = r.get<uint32_t>();
  // Tested ahead of the checksum, so a record of another version is reported as that and not as
  // damage.
  if (version != kVersion)
    refuse("the tree record has version " + std::to_string(version) + "; this library reads version " +
           std::to_string(kVersion));
  if (fnv1a(bytes, size - sizeof(sum)) != sum) refuse("the tree record is damaged (checksum mismatch)");
  const int32_t layout = r.get<int32_t>();
  const uint32_t digest_len = r.get<uint32_t>();
  const uint64_t digest = r.get<uint64_t>();
  // Load does not change this tree's layout or digest length, so the record has to match them.
  if (layout != int32_t(layout_) || digest_len != digest_len_)
    refuse("the tree was saved with layout " + std::to_string(layout) + " and digest_len " +
           std::to_string(digest_len) + ", this tree has layout " + std::to_string(int32_t(layout_)) +
           " and digest_len " + std::to_string(digest_len_));
  // Reads the tables on the caller's stream, since stream_ is replaced only once the record is
  // accepted.
  if (digest != parameters_digest(hasher_, ctx.stream))
    refuse("the tree was saved with other hasher parameters than this tree's hasher");
  std::vector<MatrixShape> shapes(r.get<uint32_t>());
  for (MatrixShape& s : shapes) {
    s.width = r.get<uint64_t>();
    s.height = r.get<uint64_t>();
  }
  Plan plan = make_plan(shapes, layout_, hasher_.width, hasher_.rate, digest_len_, "load");
  std::vector<const uint8_t*> rows;
  for (const MatrixShape& s : shapes) {
    // Dividing avoids a product that could wrap to a small number. With 100 bytes left and 4-byte
    // elements, 25 elements remain; at height 4 the limit is 6, so width 7 is refused.
    if (s.width > r.left / sizeof(M31) / s.height) refuse("the tree record is truncated");
    rows.push_back(r.take(s.width * s.height * sizeof(M31)));
  }
  std::vector<const uint8_t*> layers;
  // Layer sizes come from the rebuilt plan, not from the record.
  for (const Layer& layer : plan.layers) layers.push_back(r.take((layer.nodes + layer.padded) * digest_len_ * sizeof(M31)));
  // The reader's range already excludes the checksum, so a fitting record ends at exactly zero.
  if (r.left != 0) refuse("the tree record has " + std::to_string(r.left) + " bytes past its end");

  (void)release();
  plan_ = std::move(plan);
  stream_ = ctx.stream;
  return queue_or_drain_fn([&]() -> cudaError_t {
    if (const cudaError_t failed = entry_check(M31_HERE)) return failed;
    // Set before anything is queued, so an early return still leaves the tree marked as having
    // work on its stream.
    in_flight_ = true;
    auto place = [&](const uint8_t* from, uint64_t bytes, M31* to) {
      return checked(cudaMemcpyAsync(to, from, bytes, cudaMemcpyHostToDevice, stream_),
                     "cudaMemcpyAsync(to, record, bytes, cudaMemcpyHostToDevice, stream)", M31_HERE);
    };
    for (size_t m = 0; m < shapes.size(); ++m) {
      const uint64_t bytes = shapes[m].width * shapes[m].height * sizeof(M31);
      void* p = nullptr;
      // An empty matrix still gets a one-byte block, so values_ keeps one entry per shape and its
      // indices match plan_.shapes.
      if (const cudaError_t failed =
              checked(cudaMallocAsync(&p, bytes ? bytes : 1, stream_), "cudaMallocAsync(&p, bytes, stream)", M31_HERE))
        return failed;
      // Recorded right after the allocation, so a failing copy does not lose the block. values_
      // holds the same address only for reading.
      owned_.push_back(p);
      values_.push_back(static_cast<const M31*>(p));
      if (bytes != 0)
        if (const cudaError_t failed = place(rows[m], bytes, static_cast<M31*>(p))) return failed;
    }
    void* p = nullptr;
    // One block serves all layers; each layer's offset counts elements from its start.
    if (const cudaError_t failed = checked(cudaMallocAsync(&p, plan_.layer_elements * sizeof(M31), stream_),
                                           "cudaMallocAsync(&layers, bytes, stream)", M31_HERE))
      return failed;
    owned_.push_back(p);
    d_layers_ = static_cast<M31*>(p);
    for (size_t j = 0; j < plan_.layers.size(); ++j) {
      const Layer& layer = plan_.layers[j];
      if (const cudaError_t failed =
              place(layers[j], (layer.nodes + layer.padded) * digest_len_ * sizeof(M31), d_layers_ + layer.offset))
        return failed;
    }
    // The record is the caller's: the copies must be done before it returns.
    if (const cudaError_t failed = wait()) return failed;
    // Comes last, after the copies have finished, because save and saved_size take this flag as
    // proof that there is data to read.
    committed_ = true;
    return cudaSuccess;
  });
}

}  // namespace merkle
