/*
 * Checks the BLAKE3 hasher in its three modes (plain, keyed, derive-key) on every lane-kernel
 * backend the processor offers. Fixed vectors anchor the results, and seeded random data then
 * compares the wider backends with the scalar one and split updates with a single update. Most
 * tests run their body through for_each_backend, which switches a shared backend setting and
 * visits scalar first, so the scalar pass can record the digests that later passes are held to.
 * Extended output, seeking, digests read between updates and reset are covered too.
 */
#include "crypto/blake3.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/blake3_simd.h"

namespace quorvel::crypto {
namespace {

// The published BLAKE3 test vectors: input byte i is i % 251; the keyed and
// derive-key rows use the key and context below. 32-byte outputs.
constexpr char kKey[] = "whats the Elvish word for friend";
constexpr char kContext[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// One row of expected digests in lower-case hex. Only the length is stored, since input() rebuilds
// the bytes from it.
struct Vector {
  std::size_t len;
  const char* hash;
  const char* keyed;
  const char* derive;
};
// Many lengths come in pairs, a whole number of chunks and one byte more (1024 and 1025, 2048 and
// 2049), because that extra byte opens a new chunk and changes the shape of the tree.
const Vector kVectors[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
       "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
       "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
       "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
       "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
       "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
       "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
       "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
       "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
       "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
       "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
       "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
       "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5",
       "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
       "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770",
       "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
       "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
       "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969",
       "befc660aea2f1718884cd8deb9902811d332f4fc4a38cf7c7300d597a081bfc0",
       "1e0d7f3db8c414c97c6307cbda6cd27ac3b030949da8e23be1a1a924ad2f25b9"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
       "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc",
       "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8"},
      {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833",
       "2c493e48e9b9bf31e0553a22b23503c0a3388f035cece68eb438d22fa1943e20",
       "7a7acac8a02adcf3038d74cdd1d34527de8a0fcc0ee3399d1262397ce5817f60"},
      {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff",
       "6ccf1c34753e7a044db80798ecd0782a8f76f33563accaddbfbb2e0ea4b2d024",
       "b07f01e518e702f7ccb44a267e9e112d403a7b3f4883a47ffbed4b48339b3c34"},
      {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205",
       "3d6b6d21281d0ade5b2b016ae4034c5dec10ca7e475f90f76eac7138e9bc8f1d",
       "2a95beae63ddce523762355cf4b9c1d8f131465780a391286a5d01abb5683a15"},
      {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f",
       "9ac301e9e39e45e3250a7e3b3df701aa0fb6889fbd80eeecf28dbc6300fbc539",
       "379bcc61d0051dd489f686c13de00d5b14c505245103dc040d9e4dd1facab8e5"},
      {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a",
       "b42835e40e9d4a7f42ad8cc04f85a963a76e18198377ed84adddeaecacc6f3fc",
       "11c37a112765370c94a51415d0d651190c288566e295d505defdad895dae2237"},
      {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817",
       "ed9b1a922c046fdb3d423ae34e143b05ca1bf28b710432857bf738bcedbfa511",
       "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d9"},
      {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63",
       "dc9637c8845a770b4cbf76b8daec0eebf7dc2eac11498517f08d44c8fc00d58a",
       "ad01d7ae4ad059b0d33baa3c01319dcf8088094d0359e5fd45d6aeaa8b2d0c3d"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
       "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5",
       "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
       "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0d",
       "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e1"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
       "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419",
       "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
       "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7",
       "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
};

// Same input pattern, key and context, from the `blake3` Python package: trees
// deeper than one pass of the lane kernels, ending inside a chunk.
const Vector kLargeVectors[] = {
    {205133, "7c2cd22f560fef65cbf6bc82e19f69d7bdd729dc95c1d9186e6510e3f4b66d48",
     "cdc01e8d0c47eae01ad6c16e94ce3264e77e047e27945014dfef9d90d53c3d4a",
     "fbe24528bf9eb6f7e2e7db8433624c68e24b2e7bc12eb483ea2dc2067b02ad25"},
    {1049601, "860f19b5fefff01454de342be87a20059449529116a20fb22a21da665aafa071",
     "cad95b45045adc2bbe591d0f6fd8d71305b4f048020a537734c94b9b599f6121",
     "da87204b6d4f92a85af2eaf5fdff38d81272056b7eeadb4673a85f84f7072e4f"},
};

// 251 is prime, so the pattern never falls into step with 64-byte blocks or 1024-byte chunks.
// Neighbouring blocks therefore differ, and a kernel that mixed up their order would give another
// digest.
std::vector<std::uint8_t> input(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Writes the high half of each byte first, in lower case, to match the strings in the tables.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Copies exactly the 32 characters of the key text; the array's 33rd element, the terminating
// zero, is not part of the key.
Blake3Key test_key() {
  Blake3Key k;
  std::copy(kKey, kKey + 32, k.begin());
  return k;
}

using blake3_detail::Backend;

const char* backend_name(Backend b) {
  switch (b) {
    case Backend::Scalar: return "scalar";
    case Backend::Sse41: return "sse4.1";
    case Backend::Avx2: return "avx2";
    case Backend::Avx512: return "avx512";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "?";
}

// Runs `body` once per backend this processor has (scalar first), then goes
// back to the widest one.
void for_each_backend(const std::function<void(Backend)>& body) {
  // Scalar has to stay first: several tests fill their expected digests during that pass and only
  // compare in the later ones.
  for (Backend b : {Backend::Scalar, Backend::Sse41, Backend::Avx2, Backend::Avx512}) {
    // A backend that cannot be selected is skipped without a failure, so on a plain processor the
    // comparisons with scalar may not run at all.
    if (!blake3_detail::use_backend(b)) continue;
    SCOPED_TRACE(backend_name(b));
    body(b);
  }
  // The selection outlives this call, so without this line later tests would inherit whatever the
  // loop chose last. An ASSERT that fails in `body` returns from the lambda alone, so the other
  // backends and this line still run.
  blake3_detail::use_backend(blake3_detail::best_backend());
}

enum class Mode { Hash, Keyed, Derive };
// Tests index this array with a counter modulo 3 to rotate through the modes; a new mode needs
// that divisor changed as well as an entry here.
constexpr Mode kModes[] = {Mode::Hash, Mode::Keyed, Mode::Derive};

// Returns a fresh hasher with the shared test key or context already set, so callers can treat the
// three modes alike.
Blake3Hasher hasher_for(Mode m) {
  switch (m) {
    case Mode::Hash: return Blake3Hasher();
    case Mode::Keyed: return Blake3Hasher::new_keyed(test_key());
    case Mode::Derive: return Blake3Hasher::new_derive_key(kContext);
  }
  return Blake3Hasher();
}

// The one-shot reference: a single update with the whole input, then the default 32-byte digest,
// on whichever backend is selected at the time.
std::string digest(Mode m, std::span<const std::uint8_t> in) { return hex(hasher_for(m).update(in).finalize()); }

// Takes the low byte of one draw per output byte. The generator is passed by reference and moves
// on, so successive calls give different data, while the fixed seeds in the tests make every run
// repeat the same bytes.
std::vector<std::uint8_t> seeded_bytes(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Every length near block and chunk boundaries up to 20 chunks, plus a
// stretch of short inputs: each tail size the lane kernels treat apart.
std::vector<std::size_t> boundary_lengths() {
  std::vector<std::size_t> lens;
  for (std::size_t n = 0; n <= 130; ++n) lens.push_back(n);
  // A negative d wraps when cast to size_t, and the unsigned sum wraps back: k = 1 with d = -65
  // gives 959. Some lengths occur twice, such as 1984 from 1024 + 960 and from 2048 - 64, which
  // does no harm because results are matched by position. The last entry, 20 * 1024 + 960 = 21440,
  // must stay the largest, since the caller sizes its buffer from it.
  for (std::size_t k = 1; k <= 20; ++k)
    for (int d : {-65, -64, -63, -2, -1, 0, 1, 2, 63, 64, 65, 960})
      lens.push_back(k * kBlake3ChunkLen + static_cast<std::size_t>(d));
  return lens;
}

TEST(Blake3, OfficialVectorsAllModes) {
  for_each_backend([](Backend) {
    // Wrapping both arrays in spans lets tables of different sizes share one loop.
    for (std::span<const Vector> table : {std::span<const Vector>(kVectors), std::span<const Vector>(kLargeVectors)}) {
      for (const auto& v : table) {
        const auto in = input(v.len);
        SCOPED_TRACE(v.len);
        EXPECT_EQ(hex(blake3_hash(in)), v.hash);
        EXPECT_EQ(hex(blake3_keyed_hash(test_key(), in)), v.keyed);
        std::uint8_t out[32];
        blake3_derive_key(kContext, in, out);
        EXPECT_EQ(hex(out), v.derive);
      }
    }
  });
}

TEST(Blake3, LaneKernelsMatchScalarAroundBoundaries) {
  std::mt19937_64 rng(7);
  const auto lens = boundary_lengths();
  // One buffer as long as the last length serves all cases; each one hashes a prefix of it.
  const auto data = seeded_bytes(lens.back(), rng);
  std::vector<std::string> expect;
  for_each_backend([&](Backend b) {
    // Restarts for each backend and advances once per length and mode, so `at` names the same case
    // in every pass. The loop order must therefore be the same for scalar and for the others.
    std::size_t at = 0;
    for (std::size_t len : lens) {
      for (Mode m : kModes) {
        const std::string d = digest(m, std::span(data).first(len));
        if (b == Backend::Scalar) {
          expect.push_back(d);
        } else {
          ASSERT_EQ(d, expect[at]) << "length " << len << " mode " << static_cast<int>(m);
        }
        ++at;
      }
    }
  });
}

TEST(Blake3, LaneKernelsMatchScalarOnLargeInputs) {
  // Sizes past one kernel pass (64 chunks): exact powers of two, their
  // neighbours and random sizes, with the extended output read at an offset.
  std::mt19937_64 rng(11);
  std::vector<std::size_t> lens = {64 * kBlake3ChunkLen, 65 * kBlake3ChunkLen, 128 * kBlake3ChunkLen + 1,
                                   1024 * kBlake3ChunkLen};
  // Adds three sizes from 65536 up to 65536 + 2097151 bytes, which mostly end inside a chunk.
  for (int i = 0; i < 3; ++i) lens.push_back(65536 + rng() % (2u << 20));
  std::vector<std::string> expect;
  for (std::size_t i = 0; i < lens.size(); ++i) {
    const auto data = seeded_bytes(lens[i], rng);
    // Each length gets one mode rather than all three, which keeps the large inputs affordable;
    // with seven lengths every mode still comes up at least twice.
    const Mode m = kModes[i % 3];
    for_each_backend([&](Backend b) {
      std::uint8_t out[80];
      // Offset 1000 is 15 * 64 + 40, so the 80 bytes take the last 24 of output block 15 and the
      // first 56 of block 16. Both the start inside a block and the step to the next one are
      // exercised.
      hasher_for(m).update(data).finalize(out, 1000);
      if (b == Backend::Scalar) {
        expect.push_back(hex(out));
      } else {
        // The scalar pass for this length has just pushed its result, so back() is the matching
        // entry.
        EXPECT_EQ(hex(out), expect.back()) << "length " << lens[i];
      }
    });
  }
}

TEST(Blake3, OddUpdateSplitsMatchScalar) {
  // Uneven pieces, some many chunks long and starting mid-chunk, with a
  // digest read after every piece: the hasher must stay right between updates.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 6; ++round) {
    const Mode m = kModes[round % 3];
    const auto data = seeded_bytes(20000 + rng() % 150000, rng);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t r = rng() % 4;
      // A quarter of the pieces are 1 to 70 bytes, around one block; a quarter are 1 to 20 whole
      // chunks; the rest are 1 to 12000 bytes. Small pieces leave the hasher in mid-block, so the
      // long ones after them rarely start on a boundary.
      std::size_t piece = r == 0 ? 1 + rng() % 70 : r == 1 ? kBlake3ChunkLen * (1 + rng() % 20) : 1 + rng() % 12000;
      // Trims the final piece so that the last cut equals the data size and the loop ends there.
      piece = std::min(piece, data.size() - at);
      at += piece;
      // Cuts hold end offsets, not piece sizes. They are drawn once, before the backends run, so
      // every backend sees the same splits.
      cuts.push_back(at);
    }
    std::vector<std::string> expect;
    for_each_backend([&](Backend b) {
      Blake3Hasher h = hasher_for(m);
      std::size_t from = 0;
      for (std::size_t i = 0; i < cuts.size(); ++i) {
        h.update(std::span(data).subspan(from, cuts[i] - from));
        from = cuts[i];
        const std::string d = hex(h.finalize());
        if (b == Backend::Scalar) {
          expect.push_back(d);
        } else {
          ASSERT_EQ(d, expect[i]) << "round " << round << " after " << cuts[i] << " bytes";
        }
      }
      // Ties the split result to a single update on the same backend, so a splitting error that
      // scalar shares with the others would still be caught.
      EXPECT_EQ(hex(h.finalize()), digest(m, data));
    });
  }
}

TEST(Blake3, UnalignedRunsOfManyChunksMatchOneShot) {
  // A piece that starts some chunks into a run of 64 and ends before the
  // run does is cut into subtrees that grow to the run's middle and then
  // shrink: up to ten of them. Every start and every short end, each piece
  // followed by more input, on every backend.
  std::mt19937_64 rng(11);
  const auto data = seeded_bytes(kBlake3ChunkLen * 200, rng);
  // Computed once, before the loop changes the backend, and used as the reference for every split
  // below.
  const std::string whole = digest(kModes[0], data);
  for_each_backend([&](Backend) {
    for (std::size_t start = 1; start < 64; ++start)
      for (std::size_t end : {std::size_t{62}, std::size_t{63}, start + 2}) {
        // Drops ends that leave fewer than two chunks in the piece. Start 61 skips 62 but keeps
        // 63, and start 63 keeps only 65, a piece that crosses the end of the run of 64.
        if (end <= start + 1) continue;
        Blake3Hasher h = hasher_for(kModes[0]);
        // The extra byte shows that the piece's last whole chunk does not end the input, so that
        // chunk can be closed within the same update. Start 3 and end 62 give a = 3072 and b =
        // 63489.
        const std::size_t a = start * kBlake3ChunkLen, b = end * kBlake3ChunkLen + 1;
        h.update(std::span(data).first(a));
        h.update(std::span(data).subspan(a, b - a));
        h.update(std::span(data).subspan(b));
        ASSERT_EQ(hex(h.finalize()), whole) << "piece of chunks " << start << " to " << end;
      }
  });
}

TEST(Blake3, IncrementalFeedingMatchesOneShot) {
  // Split points around block and chunk boundaries, fed in uneven pieces.
  for_each_backend([](Backend) {
    for (const auto& v : kVectors) {
      const auto in = input(v.len);
      for (std::size_t piece : {1u, 63u, 64u, 65u, 1000u, 1024u, 2048u, 4097u}) {
        Blake3Hasher h = Blake3Hasher::new_keyed(test_key());
        // For the empty input this loop never runs, so that row checks a hasher finalized without
        // any update.
        for (std::size_t at = 0; at < in.size(); at += piece)
          h.update(std::span(in).subspan(at, std::min(piece, in.size() - at)));
        ASSERT_EQ(hex(h.finalize()), v.keyed) << v.len << " in pieces of " << piece;
      }
    }
  });
}

TEST(Blake3, ExtendedOutputAndSeek) {
  const auto in = input(1025);
  // 131 bytes are two 64-byte output blocks and 3 bytes of a third, so the last block is cut
  // short. The first 32 bytes equal the ordinary digest in the 1025 row of the table.
  std::uint8_t out[131];
  Blake3Hasher().update(in).finalize(out);
  EXPECT_EQ(hex(out), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a");
  Blake3Hasher::new_keyed(test_key()).update(in).finalize(out);
  EXPECT_EQ(hex(out), "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69362396b77fdc0d2634a552970843722066c3c15902ae5097e00ff53f1e116f1cd5352720113a837ab2452cafbde4d54085d9cf5d21ca613071551b25d52e69d6c81123872b6f19cd3bc1333edf0c52b94de23ba772cf82636cff4542540a7738d5b930");
  Blake3Hasher::new_derive_key(kContext).update(in).finalize(out);
  EXPECT_EQ(hex(out), "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab6e2123bc835b408b067d88f96addb550d96b6852dad38e320b9d940f86db74d398c770f462118b35d2724efa13da97194491d96dd37c3c09cbef665953f2ee85ec83d88b88d11547a6f911c8217cca46defa2751e7f3ad");
  std::uint8_t part[100];
  // Starts 6 bytes into the second output block and runs to byte 170. The first 61 bytes repeat
  // the tail of the plain output above, and the other 39 lie beyond it.
  Blake3Hasher().update(in).finalize(part, 70);
  EXPECT_EQ(hex(part), "09108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67afea516f221cf7d1f8434fc36d8f6fbdf38d445c44d96ba3bb1d4a2e2ae9a53fd46d39307628a47");
}

TEST(Blake3, FinalizeLeavesHasherUsableAndResetRestartsMode) {
  // Cut mid-chunk and on a chunk boundary after several whole chunks.
  for_each_backend([](Backend) {
    // 1500 leaves 476 bytes of an open chunk, while 8192 is exactly eight chunks, where the hasher
    // cannot yet know whether the last one ends the input.
    for (std::size_t cut : {1500u, 8192u}) {
      const auto in = input(10000);
      Blake3Hasher h = Blake3Hasher::new_derive_key(kContext);
      h.update(std::span(in).first(cut));
      (void)h.finalize();
      h.update(std::span(in).subspan(cut));
      std::uint8_t expect[32];
      blake3_derive_key(kContext, in, expect);
      EXPECT_EQ(hex(h.finalize()), hex(expect)) << cut;
      // The context is not given again, so equal digests show that reset drops the input but keeps
      // the derive-key mode and its context.
      h.reset();
      h.update(in);
      EXPECT_EQ(hex(h.finalize()), hex(expect)) << cut;
    }
  });
}

}  // namespace
}  // namespace quorvel::crypto
