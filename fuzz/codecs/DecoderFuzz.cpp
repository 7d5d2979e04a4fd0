// Fuzzes one frame decoder (VN_FUZZ_ENCODING) with arbitrary bytes from a peer.
#include "fuzz/codecs/CodecFuzz.h"
#include "rdc/codecs/EncodingType.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vn::fuzz::InitializeCodecFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vn::fuzz::FuzzDecoder(VN_FUZZ_ENCODING, data, size);
}
