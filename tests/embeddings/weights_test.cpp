// The weights readers: safetensors and PyTorch zip checkpoints written here byte by byte, the
// restricted pickle reader's refusals, and damaged files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/git_repo.h"
#include "tavrin/embeddings/pickle.h"
#include "tavrin/embeddings/weights.h"

namespace tavrin::embeddings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Shifting picks the bytes lowest first, so the result does not depend on the host's byte order:
// 1000 (0x3e8) becomes e8 03 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// The low half comes first in little-endian order, so the first two bytes of the 32-bit form are
// the whole value.
std::string le16(std::uint16_t v) { return le32(v).substr(0, 2); }

// The pickle opcode for a string with a four-byte length. The length counts bytes, not characters,
// which matters as soon as the text is not ASCII.
std::string unicode(const std::string& s) { return "X" + le32(static_cast<std::uint32_t>(s.size())) + s; }
// The opcode that looks up a global: module and name are plain lines, each ended by a newline. It
// only pushes the object; calling it takes a separate R.
std::string global(const std::string& module, const std::string& name) { return "c" + module + "\n" + name + "\n"; }

// The pickle of {name: tensor of `shape` in storage `key`}, as torch.save writes one.
std::string state_dict_pickle(const std::string& name, const std::string& key, std::uint8_t rows,
                              std::uint8_t cols) {
  // Protocol 2 header. The pieces below form one stack program, so their order cannot change.
  std::string p = "\x80\x02";
  // An empty argument tuple and a call leave an empty OrderedDict at the bottom of the stack,
  // where the final `u` finds it.
  p += global("collections", "OrderedDict") + ")R";
  // This mark stays open until `u`, which takes everything above it as key and value pairs: here
  // the tensor's name and the rebuilt tensor.
  p += "(" + unicode(name) + global("torch._utils", "_rebuild_tensor_v2");
  // The first mark opens the arguments of the rebuild call, the second the persistent id of the
  // storage, which `t` closes and `Q` resolves. The element count is a one-byte integer, so rows *
  // cols must stay below 256; 2 by 3 gives 6.
  p += "((" + unicode("storage") + global("torch", "FloatStorage") + unicode(key) + unicode("cpu") + "K" +
       std::string(1, static_cast<char>(rows * cols)) + "tQ";
  // The storage offset, 0. The explicit length keeps the NUL byte, at which a plain literal would
  // end.
  p += std::string("K\0", 2);
  // The shape as a two-element tuple.
  p += std::string("K") + static_cast<char>(rows) + "K" + static_cast<char>(cols) + "\x86";
  // Row-major strides, counted in elements: a 2 by 3 tensor has (3, 1).
  p += std::string("K") + static_cast<char>(cols) + "K\x01\x86";
  // The last two arguments: requires_grad as False and an empty dict of backward hooks.
  p += "\x89" + global("collections", "OrderedDict") + ")R";
  // Closes the argument tuple, calls the rebuild function, stores the pair in the dict and stops.
  p += "tRu.";
  return p;
}

// A zip archive of stored members (CRCs are left 0: the reader maps, it does not inflate).
std::string zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, directory;
  for (const auto& [name, data] : members) {
    // Taken before the member is appended, so it points at the local header; the directory entry
    // must carry this position.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // CRC, compressed size and uncompressed size. Stored members have equal sizes, and both kinds
    // of header hold these three fields in this order.
    const std::string sizes = le32(0) + le32(static_cast<std::uint32_t>(data.size())) +
                              le32(static_cast<std::uint32_t>(data.size()));
    // Local header with method 0 (stored), followed directly by name and data, so the data can be
    // used in place.
    out += le32(0x04034b50) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0) + sizes +
           le16(static_cast<std::uint16_t>(name.size())) + le16(0) + name + data;
    directory += le32(0x02014b50) + le16(20) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0) + sizes +
                 le16(static_cast<std::uint16_t>(name.size())) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) +
                 le32(offset) + name;
  }
  // Must be read before the directory is appended, since the end record gives the directory's
  // start.
  const auto dir_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  // The end record, through which a zip reader finds the directory. The member count appears
  // twice, for this disk and for the whole archive.
  out += le32(0x06054b50) + le16(0) + le16(0) + le16(static_cast<std::uint16_t>(members.size())) +
         le16(static_cast<std::uint16_t>(members.size())) + le32(static_cast<std::uint32_t>(directory.size())) +
         le32(dir_offset) + le16(0);
  return out;
}

// Copies the floats as the host lays them out, four bytes each, so the tests expect a
// little-endian host.
std::string floats(std::initializer_list<float> values) {
  std::string s(values.size() * 4, '\0');
  std::memcpy(s.data(), std::data(values), s.size());
  return s;
}

// Follows one tensor through the whole path: the pickle gives name, shape and storage key "0", and
// the key selects the member archive/data/0, whose 24 bytes are the six floats.
TEST(WeightsTest, AZipCheckpointIsReadThroughTheRestrictedPickleAndMapped) {
  testing::TempDir tmp;
  const std::string data = floats({1, 2, 3, 4, 5, 6});
  testing::write_file(tmp / "model.bin", zip({{"archive/data.pkl", state_dict_pickle("layer.weight", "0", 2, 3)},
                                              {"archive/data/0", data},
                                              {"archive/version", "3\n"}}));
  const auto tensors = weights::read_torch_zip(tmp / "model.bin");
  ASSERT_EQ(tensors.size(), 1u);
  const auto& t = tensors.at("layer.weight");
  EXPECT_EQ(t.shape, (std::vector<std::int64_t>{2, 3}));
  const auto values = t.as_f32();
  EXPECT_EQ(std::vector<float>(values.get(), values.get() + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(WeightsTest, ACheckpointThatAsksToImportOrCallAnythingIsRefused) {
  // The messages are matched as substrings, so each case names just the part that tells which
  // check refused it.
  const struct {
    std::string label;
    std::string pickle;
    std::string message;
  } cases[] = {
      {"import and call", "\x80\x02" + global("os", "system") + unicode("touch /tmp/pwned") + "\x85R.",
       "the checkpoint asks for os.system, which is not a tensor or a storage; it is refused"},
      {"stack global", "\x80\x04" + unicode("builtins") + unicode("eval") + "\x93" + unicode("1") + "\x85R.",
       "the checkpoint asks for builtins.eval"},
      {"calling a storage type", "\x80\x02" + global("torch", "FloatStorage") + ")R.", "calls torch.FloatStorage"},
      {"object construction", "\x80\x02(" + global("collections", "OrderedDict") + "o.", "opcode 0x6f"},
      {"instance opcode", "\x80\x02(ios\nsystem\n.", "opcode 0x69"},
      {"new object", "\x80\x02" + global("collections", "OrderedDict") + ")\x81.", "opcode 0x81"},
      {"extension registry", "\x80\x02\x82\x01.", "opcode 0x82"},
      {"truncated", "\x80\x02}(" + unicode("a"), "truncated input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      pickle::read_state_dict(c.pickle);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const pickle::PickleError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }

  // The same refusal through the file reader. The archive has no storage member, so the pickle
  // alone must cause it, and the error has to carry both the file name and the global asked for.
  testing::TempDir tmp;
  testing::write_file(tmp / "evil.bin",
                      zip({{"archive/data.pkl", "\x80\x02" + global("subprocess", "Popen") + unicode("id") + "\x85R."}}));
  try {
    weights::read_torch_zip(tmp / "evil.bin");
    FAIL() << "accepted";
  } catch (const weights::WeightsError& e) {
    EXPECT_THAT(e.what(), HasSubstr("evil.bin"));
    EXPECT_THAT(e.what(), HasSubstr("subprocess.Popen"));
  }
}

TEST(WeightsTest, SafetensorsAreMappedAndDamagedFilesAreRefusedWithTheirName) {
  testing::TempDir tmp;
  // Offsets count from the end of the header: "a" fills bytes 0 to 8 with two F32 values, "h"
  // bytes 8 to 10 with one F16.
  const std::string header = R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                             R"("h":{"dtype":"F16","shape":[1],"data_offsets":[8,10]}})";
  // The header length is a 64-bit little-endian number, built here from a low word and a zero high
  // word.
  std::string file = le32(static_cast<std::uint32_t>(header.size())) + le32(0) + header + floats({1.5f, -2}) +
                     std::string("\x00\x3c", 2);  // 1.0 in half precision
  testing::write_file(tmp / "ok.safetensors", file);
  const auto tensors = weights::read_safetensors(tmp / "ok.safetensors");
  EXPECT_EQ(tensors.at("a").as_f32().get()[1], -2.0f);
  EXPECT_EQ(tensors.at("h").as_f32().get()[0], 1.0f);

  // The first three cases fail on the header: three bytes cannot hold the eight-byte length, 1000
  // is claimed where two bytes follow, and "{x}" has the right length but does not parse.
  const struct {
    std::string label;
    std::string bytes;
    std::string message;
  } damaged[] = {
      {"short", "abc", "too short"},
      {"header past the end", le32(1000) + le32(0) + "{}", "header length out of range"},
      {"not json", le32(3) + le32(0) + "{x}", "header is not JSON"},
      {"tensor past the end",
       [] {
         // Shape and range agree (4 * 4 = 16 bytes) but only four bytes of data follow, so nothing
         // but the file's end can be the reason.
         const std::string h = R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})";
         return le32(static_cast<std::uint32_t>(h.size())) + le32(0) + h + floats({1});
       }(),
       "tensor a lies outside the file"},
      {"size against shape",
       [] {
         // Here the range lies inside the file, but three F32 values need 12 bytes and the range
         // gives 4.
         const std::string h = R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,4]}})";
         return le32(static_cast<std::uint32_t>(h.size())) + le32(0) + h + floats({1});
       }(),
       "does not match its shape"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.label);
    testing::write_file(tmp / "bad.safetensors", c.bytes);
    try {
      weights::read_safetensors(tmp / "bad.safetensors");
      ADD_FAILURE() << "accepted";
    } catch (const weights::WeightsError& e) {
      EXPECT_THAT(e.what(), HasSubstr("bad.safetensors"));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // Starts with the letters of a zip signature but has no directory to find.
  testing::write_file(tmp / "bad.bin", "PK not really a zip");
  EXPECT_THROW(weights::read_torch_zip(tmp / "bad.bin"), weights::WeightsError);
}

}  // namespace
}  // namespace tavrin::embeddings
