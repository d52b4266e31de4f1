// Firmware image files: a 56-byte little-endian header with the mark "RKFW",
// a table of 16-byte section entries, then the sections' data. Pure parsing
// of bytes, bounds-checked; nothing here reads past what it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

/// The header, every field kept (uninterpreted ones too) so it can be copied.
struct FirmwareHeader {
  uint32_t mark = 0;        ///< "RKFW" read little-endian
  uint16_t value4 = 0;      ///< offset 4, not interpreted
  uint16_t value6 = 0;      ///< offset 6, not interpreted
  uint32_t length = 0;      ///< total file length in bytes
  uint8_t name[16] = {};    ///< target device name, NUL-padded
  uint8_t versionKind = 0;  ///< 'V' gives "V…" texts, anything else "B…"
  uint8_t version[3] = {};
  uint8_t byte32 = 0, byte33 = 0;
  uint8_t sectionCount = 0;
  uint32_t value35 = 0;  ///< offset 35 (odd), not interpreted
  uint8_t byte39 = 0;
  uint8_t tail[16] = {};  ///< offsets 40..55, not interpreted

  static constexpr std::size_t kSize = 56;
  static constexpr uint32_t kMark = 0x57464B52;  // "RKFW"

  /// The target name: the bytes up to the first NUL, or all 16.
  juce::String targetName() const;
  /// "V1.0.12" / "B2.3.4".
  juce::String versionText() const;
};

/// One section table entry.
struct FirmwareSectionEntry {
  uint16_t value0 = 0;  ///< not interpreted
  uint8_t value2 = 0;   ///< not interpreted
  uint8_t sectionId = 0;
  uint32_t value4 = 0;  ///< not interpreted
  int32_t dataOffset = 0;  ///< from the end of the section table
  int32_t dataLength = 0;
};

namespace tonelink::firmware {

/// Reads the header from the start of bytes; fields past the end read as zero.
FirmwareHeader parseHeader(const uint8_t* bytes, std::size_t size);

/// The section table and each section's data range, or an error text when
/// the table or any section's data lies outside the file (or a length is
/// negative): such an image is never transferred.
struct Section {
  FirmwareSectionEntry entry;
  std::size_t dataStart = 0;  ///< file offset of the data
};
std::optional<std::vector<Section>> parseSections(const FirmwareHeader& header, const std::vector<uint8_t>& file,
                                                  std::string& error);

/// Why a file is not an image for a device.
enum class Refusal { None, NotFirmware, OtherDevice, Unreadable, WrongLength };

/// The header's part of the validity check: mark "RKFW" (else NotFirmware)
/// and a target name contained in deviceName, case-sensitive (else
/// OtherDevice). The file's length must also equal the header's.
Refusal checkHeader(const FirmwareHeader& header, const juce::String& deviceName);

/// The word the library prints on standard output for a refusal:
/// "FirmwareFileType" or "equalsIgnoreCase", empty for the others.
const char* refusalWord(Refusal refusal);

/// Reads a whole file; false when it cannot be opened or read.
bool readFile(const juce::File& file, std::vector<uint8_t>& bytes);

/// Builds an image (for tests, demos and the tool's pack command): header
/// fields as given, length filled in, sections laid out in table order.
std::vector<uint8_t> buildImage(const std::string& targetName, char versionKind, int major, int minor, int patch,
                                const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& sections);

}  // namespace tonelink::firmware

/// The header of file; all zero when it cannot be read.
FirmwareHeader getFirmwareHeader(juce::File& file);

/// Mark "RKFW", target name contained in deviceName (case-sensitive), and a
/// file length equal to the header's: None when all hold.
tonelink::firmware::Refusal checkFirmwareFile(juce::File& file, const juce::String& deviceName);
