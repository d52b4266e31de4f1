/*
 * Translates firmware images between raw bytes and header and section structures, in both
 * directions, and decides whether a file fits a device. Parsing runs in two stages: the fixed
 * header comes first, and its section count then locates the table whose ranges are checked
 * against the file size. The file check goes from cheap to costly, reading the whole file only
 * once the header's mark and name have passed. No state is kept between calls.
 */
#include "firmware/FirmwareImage.h"

#include <cstring>

namespace {

uint32_t le32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // shifted by 24 would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Overwrites four existing bytes, lowest first, so v must already reach at + 4. For example, 300
// is stored as 2C 01 00 00.
void put32(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

}  // namespace

juce::String FirmwareHeader::targetName() const {
  std::size_t n = 0;
  while (n < sizeof name && name[n] != 0) ++n;
  juce::String text;  // ASCII by format; other bytes are taken as ISO 8859-1, never as broken UTF-8
  for (std::size_t i = 0; i < n; ++i) text += juce::String::charToString(static_cast<juce::juce_wchar>(name[i]));
  return text;
}

juce::String FirmwareHeader::versionText() const {
  // Any kind byte other than 0x56 gives B, zero included, so the header of an unreadable file
  // reads "B0.0.0".
  return juce::String(versionKind == 0x56 ? "V" : "B") + juce::String(version[0]) + "." + juce::String(version[1]) +
         "." + juce::String(version[2]);
}

namespace tonelink::firmware {

FirmwareHeader parseHeader(const uint8_t* bytes, std::size_t size) {
  uint8_t h[FirmwareHeader::kSize] = {};  // a short file reads as zeros past its end
  // The null test matters even for size zero, since memcpy must not be given a null pointer.
  if (bytes != nullptr) std::memcpy(h, bytes, std::min(size, sizeof h));
  FirmwareHeader r;
  r.mark = le32(h);
  r.value4 = le16(h + 4);
  r.value6 = le16(h + 6);
  r.length = le32(h + 8);
  std::memcpy(r.name, h + 12, 16);
  r.versionKind = h[28];
  r.version[0] = h[29];
  r.version[1] = h[30];
  r.version[2] = h[31];
  r.byte32 = h[32];
  r.byte33 = h[33];
  r.sectionCount = h[34];
  // Offset 35 is unaligned for a 32-bit value; le32 assembles it from single bytes, so that does
  // no harm.
  r.value35 = le32(h + 35);
  r.byte39 = h[39];
  std::memcpy(r.tail, h + 40, 16);
  return r;
}

std::optional<std::vector<Section>> parseSections(const FirmwareHeader& header, const std::vector<uint8_t>& file,
                                                  std::string& error) {
  const std::size_t n = header.sectionCount;
  // Section offsets count from here: two sections give 56 + 32 = 88. The count is one byte, so the
  // table never exceeds 255 entries.
  const std::size_t dataArea = FirmwareHeader::kSize + 16 * n;
  // This check is what lets the loop below read every entry without testing bounds again.
  if (file.size() < dataArea) {
    error = "the section table runs past the end of the file";
    return std::nullopt;
  }
  std::vector<Section> out;
  for (std::size_t j = 0; j < n; ++j) {
    const uint8_t* e = file.data() + FirmwareHeader::kSize + 16 * j;
    Section s;
    s.entry.value0 = le16(e);
    s.entry.value2 = e[2];
    s.entry.sectionId = e[3];
    s.entry.value4 = le32(e + 4);
    s.entry.dataOffset = static_cast<int32_t>(le32(e + 8));
    s.entry.dataLength = static_cast<int32_t>(le32(e + 12));
    // Unsigned 64-bit sums cannot overflow for 32-bit fields.
    const uint64_t start = static_cast<uint64_t>(dataArea) + le32(e + 8);
    const uint64_t end = start + le32(e + 12);
    // Only bounds are tested, so overlapping or unordered sections pass. With two sections in a
    // 100-byte file, offset 4 and length 8 end at 88 + 12 = 100 and pass; length 9 is refused.
    if (s.entry.dataOffset < 0 || s.entry.dataLength < 0 || end > file.size()) {
      error = "section " + std::to_string(j) + " lies outside the file";
      return std::nullopt;
    }
    s.dataStart = static_cast<std::size_t>(start);
    out.push_back(s);
  }
  return out;
}

bool readFile(const juce::File& file, std::vector<uint8_t>& bytes) {
  if (!file.existsAsFile()) return false;
  juce::FileInputStream in(file);
  if (!in.openedOk()) return false;
  const juce::int64 size = in.getTotalLength();
  // The read below takes its count as an int, which sets this upper limit.
  if (size < 0 || size > 0x7FFFFFFF) return false;
  bytes.resize(static_cast<std::size_t>(size));
  // An empty file counts as success. A short read returns false with bytes already resized, so the
  // contents must not be used then.
  return size == 0 || in.read(bytes.data(), static_cast<int>(size)) == static_cast<int>(size);
}

std::vector<uint8_t> buildImage(const std::string& targetName, char versionKind, int major, int minor, int patch,
                                const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& sections) {
  const std::size_t n = sections.size();
  // Zero-filled, which supplies the name's padding and every field not set below.
  std::vector<uint8_t> image(FirmwareHeader::kSize + 16 * n);
  std::memcpy(image.data(), "RKFW", 4);
  std::memcpy(image.data() + 12, targetName.data(), std::min<std::size_t>(16, targetName.size()));
  image[28] = static_cast<uint8_t>(versionKind);
  image[29] = static_cast<uint8_t>(major);
  image[30] = static_cast<uint8_t>(minor);
  image[31] = static_cast<uint8_t>(patch);
  image[34] = static_cast<uint8_t>(n);
  uint32_t offset = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t e = FirmwareHeader::kSize + 16 * j;
    image[e + 3] = sections[j].first;
    put32(image, e + 8, offset);
    put32(image, e + 12, static_cast<uint32_t>(sections[j].second.size()));
    // Sections lie back to back: lengths 45 and 3 get offsets 0 and 45. The data must therefore be
    // appended in the same order as the table.
    offset += static_cast<uint32_t>(sections[j].second.size());
  }
  for (const auto& s : sections) image.insert(image.end(), s.second.begin(), s.second.end());
  // The total is known only once all data has been appended.
  put32(image, 8, static_cast<uint32_t>(image.size()));
  return image;
}

}  // namespace tonelink::firmware

FirmwareHeader getFirmwareHeader(juce::File& file) {
  uint8_t h[FirmwareHeader::kSize] = {};
  std::size_t got = 0;
  juce::FileInputStream in(file);
  // A negative result from a failed read becomes zero bytes, which parseHeader turns into an
  // all-zero header.
  if (in.openedOk()) got = static_cast<std::size_t>(std::max(0, in.read(h, sizeof h)));
  return tonelink::firmware::parseHeader(h, got);
}

tonelink::firmware::Refusal tonelink::firmware::checkHeader(const FirmwareHeader& header,
                                                            const juce::String& deviceName) {
  if (header.mark != FirmwareHeader::kMark) return Refusal::NotFirmware;
  // The device name may be longer than the target: "ABC Port 1" accepts an image for "ABC", but
  // not the reverse.
  if (!deviceName.contains(header.targetName())) return Refusal::OtherDevice;
  return Refusal::None;
}

const char* tonelink::firmware::refusalWord(Refusal refusal) {
  switch (refusal) {
    case Refusal::NotFirmware:
      return "FirmwareFileType";
    case Refusal::OtherDevice:
      return "equalsIgnoreCase";
    default:
      return "";
  }
}

tonelink::firmware::Refusal checkFirmwareFile(juce::File& file, const juce::String& deviceName) {
  using tonelink::firmware::Refusal;
  const FirmwareHeader header = getFirmwareHeader(file);
  // A file that cannot be opened ends here as NotFirmware, because its zero header lacks the mark;
  // Unreadable is left for a later failure of the full read.
  if (const Refusal r = tonelink::firmware::checkHeader(header, deviceName); r != Refusal::None) return r;
  std::vector<uint8_t> bytes;
  if (!tonelink::firmware::readFile(file, bytes)) return Refusal::Unreadable;
  return bytes.size() == header.length ? Refusal::None : Refusal::WrongLength;
}
