// Data model and RPC services shared by kivod and its local clients
// (player, settings application, screen saver).

namespace cpp kivara

enum ContentType {
  INVALID = -1,
  VIDEO = 0,
  UPDATE = 1,
  TEMPLATE = 2
}

enum EventType {
  PLAY = 0,
  OPEN = 1,
  CLOSE = 2,
  PRICE_LIST = 3,
  UPDATE_STARTED = 4,
  UPDATE_FINISHED = 5,
  UPDATE_FAILED = 6,
  RUNNING = 7,
  LOCKER_STARTED = 8,
  LOCKER_DIALOG_OPENED = 9,
  LOCKER_UNLOCKED_CODE = 10,
  LOCKER_UNLOCKED_MASTER = 11,
  _SERVICE_START = 12,
  SERVICE_SHUTDOWN = 13,
  BATTERY_LOW = 14,
  BATTERY_OK = 15,
  CHARGING_OFF = 16,
  CHARGING_ON = 17,
  LOCKER_UNBIND = 18,
  MANUAL_SCHEDULED_SLEEP = 19,
  MANUAL_SCHEDULED_WAKE = 20,
  LOCKER_RUNNING = 21,
  SPECIAL_CONTENT_BUTTON = 22,
  SPECIAL_CONTENT_FACE = 23,
  CPU_LOAD = 24,
  GPU_TEMPERATURE = 25,
  GPU_UTILIZATION = 26,
  APP_AUTOUPDATE_STARTED = 27,
  APP_VERSION_CHANGED = 28,
  FACE_ON_GROUP = 29,
  FACE_ON_VIDEO = 30,
  DETECTOR_PAUSED_LONG_PASS = 31
}

// Bits of the error mask; getAllErrors returns them OR-ed together.
enum Errors {
  HAVE_NO_NETWORK = 1,
  NO_INFO_FROM_SERVER = 2,
  CANNOT_REACH_SERVER = 4,
  DOWNLOAD_FROM_SERVER = 8,
  POSSIBLE_OVERHEAT = 16
}

enum TakeawayState {
  _NO_DATA = -1,
  AVAILABLE = 0,
  TAKEAWAY_TOMORROW = 1,
  TAKEAWAY_LATER = 2
}

enum KivoClientType {
  SETTINGS = 1,
  SCREENSAVER = 2
}

enum DataKey {
  CONTENT = 0,
  INFO = 1,
  GROUP = 2,
  LOGOS = 3,
  PROPERTY_ICONS = 4,
  ERRORS = 5,
  UPDATE_TIME = 6,
  SETTINGS = 7
}

struct EventStat {
  1: i32 contentId,
  2: string created,
  3: EventType type,
  4: i32 count
}

struct Content {
  1: i32 id,
  2: string start,
  3: string finish,
  4: string source,
  5: list<string> links,
  6: string checksum,
  7: ContentType type,
  8: i32 playorder,
  9: bool isSpecial = false,
  10: string name = ""
}

struct ProductProperty {
  1: string name,
  2: string value,
  3: string icon
}

struct ProductFeature {
  1: string name,
  2: string description,
  3: string icon,
  4: string videoFile,
  5: list<Content> content,
  6: i32 featureContentId
}

struct Logo {
  1: string source,
  2: string start,
  3: string finish,
  4: bool specialOffer = false
}

struct ProductInfo {
  1: string name,
  2: string productCode,
  3: string motivation,
  4: string motivationEnd,
  5: i32 price,
  6: string priceDescription,
  7: string updatedAt,
  8: list<ProductProperty> properties,
  9: list<ProductFeature> features,
  10: list<Logo> vendorLogos,
  11: list<Logo> specialOfferLogos,
  12: list<Content> content,
  13: i32 groupId,
  14: i32 orderInGroup,
  15: list<Content> allContent,
  16: list<Content> specialContent,
  17: TakeawayState takeawayState = TakeawayState._NO_DATA,
  18: string pricetag,
  19: string priceOfferRaw
}

struct ShowcaseSettings {
  1: byte actionCode,
  2: byte timezone,
  3: string actionTime
}

struct ScreenMetrics {
  1: i32 width,
  2: i32 height,
  3: string unit
}

struct Screen {
  1: string showcaseCode,
  2: string masterScreenCode,
  3: string type,
  4: ScreenMetrics pixelSize,
  5: ScreenMetrics physicalSize,
  6: string code
}

struct ScreenBinding {
  1: Screen screen,
  2: i32 groupOrder
}

struct Group {
  1: string name,
  2: list<ProductInfo> products
}

struct KivaraSettings {
  1: string productCode,
  2: string showcaseCode,
  3: string wifiProfile,
  4: bool isMainComputer = false,
  5: bool showSpecialOffers = true,
  6: ShowcaseSettings showcaseSettings,
  7: bool isFaceDetectorOn = true
}

struct AppUpdate {
  1: i32 contentId = -1,
  2: string version = "",
  3: string product = "",
  4: string source = ""
}

struct ScreenInfo {
  1: ScreenBinding binding,
  2: ProductInfo productInfo
}

service KivoService {
  void subscribe(1: i32 port, 2: KivoClientType clientType = KivoClientType.SCREENSAVER),
  oneway void unsubscribe(1: i32 port, 2: bool runScreensaver = false),
  Content nextVideo(),
  Content nextSpecialVideo(),
  ProductInfo getInfo(),
  bool hasProductInfo(),
  i32 getAllErrors(),
  void updateSettings(1: KivaraSettings settings),
  KivaraSettings getSettings(),
  string activeTemplate(),
  list<string> getUpdateLogTail(1: i32 lines),
  bool isUpdating(),
  Group getGroup(),
  bool hasGroup(),
  string getScheduledUpdateTime(),
  void resetScheduledUpdateTime(),
  void recordEvent(1: EventType type, 2: i32 contentId),
  void heartbeat(),
  i32 getUpdateTriesCount(),
  AppUpdate appUpdate(),
  bool hasSpecialVideos(),
  string nextSpecialVideoName(),
  list<Content> activeContent()
}

service KivoClient {
  oneway void updateStarted(),
  oneway void updateFinished(),
  oneway void progressUpdated(1: string status),
  oneway void servicePropertyChanged(1: DataKey key)
}
