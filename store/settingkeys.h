#pragma once

// Keys of the daemon's settings file that the store reads and writes. Other
// programs of the device and older versions read the same file, so the
// texts never change.
namespace SettingKeys {

inline constexpr char kAllErrors[] = "allErrors";
inline constexpr char kIsMainComputer[] = "isMainComputer";
inline constexpr char kIsFaceDetectorOn[] = "isFaceDetectorOn";
inline constexpr char kShowSpecialOffers[] = "showSpecialOffers";
inline constexpr char kUpdateRetriesCount[] = "updateRetriesCount";
inline constexpr char kIsUpdating[] = "isUpdating";
inline constexpr char kUpdateRequestedAt[] = "updateRequestedAt";
inline constexpr char kScheduledUpdateTime[] = "scheduledUpdateTime";
inline constexpr char kWifiNetwork[] = "wifiNetwork";
inline constexpr char kScreenCode[] = "screenCode";
inline constexpr char kShowcaseCode[] = "showcaseCode";
inline constexpr char kProductCode[] = "productCode";
// Written by the daemon when a version starts for the first time.
inline constexpr char kFirstRunAt[] = "firstRunAt";
// True (or missing) until the first start's manual update or settings.
inline constexpr char kIsFirstRun[] = "isFirstRun";

} // namespace SettingKeys
