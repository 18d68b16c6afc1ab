// The process-wide list of enumerated local instruments (serial ports, USB instruments, UYD
// network instruments), the lookup of a connection string's name in it, and the list of old
// devices still in use when the list was rebuilt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class TQV_BaseDevice;
class TQV_LocalDeviceList;

// Mask and error bits of an enumeration.
inline constexpr uint8_t EnumSerialBit = 0x01;
inline constexpr uint8_t EnumUsbBit = 0x02;
inline constexpr uint8_t EnumCanBit = 0x04;
inline constexpr uint8_t EnumUydBit = 0x08;

void InitDeviceEnumeration();
// Frees the lists; the sources are closed by then.
void FreeDeviceEnumeration();

// The UYD network-instrument enumeration: fills the address texts and answers 0, or 1 when
// its buffer was too small; may throw. Without one, asking for UYD instruments is an error.
using TUydEnumerateFn = int (*)(std::vector<std::string>& addresses);
void SetUydEnumerator(TUydEnumerateFn fn);

// Rebuilds the local device list; the error bits of the kinds asked for. Under the API lock.
int EnumerateLocalDevices(std::string& listText, uint8_t mask);
// The export's work: the error text starts empty; the list text is cut to fit 1024 bytes.
int EnumerateDevices(char* buffer, int mask);
// The last enumeration's error text.
std::string GetEnumerateErrorText();

// The enumerated device of that name (enumerating first when no list exists yet), or null
// with "No QV Devices found" / "QV Device <name> not found". The device stays in the list.
TQV_BaseDevice* FindLocalDevice(const std::string& name, std::string& errorText);
// Drops the in-use entry of the same device. The caller keeps its own device: a parked entry
// that is that very object is released, another one (a template parked there) freed.
void UnregisterUsedDevice(const TQV_BaseDevice* device);

// For tests: the current lists (null before the first enumeration / first parking).
TQV_LocalDeviceList* LocalDeviceList();
TQV_LocalDeviceList* InUseDeviceList();

}  // namespace qv
