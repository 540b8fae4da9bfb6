/*
 * Makes a test picture, a test tone and a JPEG test camera appear among GStreamer's capture
 * devices, so capture can run without hardware. Registering the built-in plugin gives GStreamer a
 * device provider; once that is started, it announces one device per row of the source table, and
 * a device builds its source bin from the row's launch text on request. The running provider is
 * remembered under a mutex, and detaching or attaching a device by name works on that provider, so
 * both return false before a start and after a stop.
 */
#include "capture/TestSources.h"

#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "capture/gst/GstHandles.h"
#include "platform/Log.h"

// GObject types in the C manner GStreamer expects: a device per test source
// and the provider that announces them.

extern "C" {

struct OrbelleTestDevice {
  GstDevice parent;
  gchar* launch;  // the source's description for gst_parse_bin_from_description
};
struct OrbelleTestDeviceClass {
  GstDeviceClass parent_class;
};

struct OrbelleTestProvider {
  GstDeviceProvider parent;
};
struct OrbelleTestProviderClass {
  GstDeviceProviderClass parent_class;
};

}  // extern "C"

G_DEFINE_TYPE(OrbelleTestDevice, orbelle_test_device, GST_TYPE_DEVICE)
G_DEFINE_TYPE(OrbelleTestProvider, orbelle_test_provider, GST_TYPE_DEVICE_PROVIDER)

namespace orbelle::testsources {
namespace {

struct SourceKind {
  // Serves as both display name and lookup key, so names must stay unique: the first match wins.
  std::string_view name;
  const char* deviceClass;
  // Announced modes must be ones the launch text can deliver. The webcam row lists 640x360 and
  // 1280x720, and its launch text fixes only the 30/1 rate, so a filter after the bin settles the
  // size.
  const char* caps;
  const char* launch;
  const char* id;
};

// The picture scrolls so a frozen preview shows; the caps fix what a camera
// of that size would announce.
const SourceKind kKinds[] = {
    {kTestPatternName, "Video/Source", "video/x-raw, width=1280, height=720, framerate=30/1",
     "videotestsrc is-live=true pattern=smpte horizontal-speed=4 ! "
     "capsfilter caps=\"video/x-raw,width=1280,height=720,framerate=30/1\"",
     "orbelle-test:pattern"},
    {kTestToneName, "Audio/Source",
     "audio/x-raw, format=F32LE, layout=interleaved, rate=48000, channels=2",
     "audiotestsrc is-live=true wave=sine freq=440 volume=0.25 samplesperbuffer=480 ! "
     "capsfilter caps=\"audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2\"",
     "orbelle-test:tone"},
    {kTestWebcamName, "Video/Source",
     "image/jpeg, width=640, height=360, framerate=30/1; "
     "image/jpeg, width=1280, height=720, framerate=30/1",
     "videotestsrc is-live=true pattern=ball ! capsfilter caps=\"video/x-raw,framerate=30/1\" ! "
     "jpegenc quality=80",
     "orbelle-test:webcam"},
};

// The result points into the static table and is never freed; an unknown name gives null.
const SourceKind* kindNamed(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

// The provider the monitor started; guarded by providerMutex. A weak pointer:
// GObject clears it when the provider goes.
std::mutex providerMutex;
GstDeviceProvider* theProvider = nullptr;

gst::DevicePtr makeDevice(const SourceKind& kind) {
  gst::CapsPtr caps(gst_caps_from_string(kind.caps));
  gst::StructurePtr props(
      gst_structure_new("orbelle-test-source", "device.id", G_TYPE_STRING, kind.id, nullptr));
  // The name is a string_view, which need not end in a null byte, hence the std::string; the
  // temporary lives until g_object_new returns.
  auto* device = static_cast<OrbelleTestDevice*>(g_object_new(
      orbelle_test_device_get_type(), "display-name", std::string(kind.name).c_str(),
      "device-class", kind.deviceClass, "caps", caps.get(), "properties", props.get(), nullptr));
  // Finalize passes this to g_free, so it must be a heap copy and not the table's literal.
  device->launch = g_strdup(kind.launch);
  return gst::adopt(GST_DEVICE(device));
}

// A FALSE result here makes the static registration in registerProvider fail.
gboolean pluginInit(GstPlugin* plugin) {
  return gst_device_provider_register(plugin, "orbelletestsources", GST_RANK_PRIMARY,
                                      orbelle_test_provider_get_type());
}

}  // namespace
}  // namespace orbelle::testsources

using namespace orbelle::testsources;

static GstElement* orbelle_test_device_create_element(GstDevice* device, const gchar* name) {
  GError* raw = nullptr;
  // TRUE puts ghost pads on the bin's unlinked ends, so it can be linked like a single source
  // element.
  GstElement* bin = gst_parse_bin_from_description(
      reinterpret_cast<OrbelleTestDevice*>(device)->launch, TRUE, &raw);
  orbelle::gst::ErrorPtr error(raw);
  if (error) {
    orbelle::logLine(std::string("Unable to make the test source: ") + error->message);
    // The parser can set an error and still return a bin. That bin is floating, so it is sunk
    // first and the unref then drops the one real reference.
    if (bin) gst_object_unref(gst_object_ref_sink(bin));
    return nullptr;
  }
  if (name) gst_object_set_name(GST_OBJECT(bin), name);
  return bin;
}

// The parent's finalize must still run, as it releases the fields GstDevice itself holds.
static void orbelle_test_device_finalize(GObject* object) {
  g_free(reinterpret_cast<OrbelleTestDevice*>(object)->launch);
  G_OBJECT_CLASS(orbelle_test_device_parent_class)->finalize(object);
}

static void orbelle_test_device_class_init(OrbelleTestDeviceClass* klass) {
  GST_DEVICE_CLASS(klass)->create_element = orbelle_test_device_create_element;
  G_OBJECT_CLASS(klass)->finalize = orbelle_test_device_finalize;
}

static void orbelle_test_device_init(OrbelleTestDevice*) {}

// Answers a one-off listing without a start. These are fresh objects, not the ones start
// announces, and each release hands its reference to the list.
static GList* orbelle_test_provider_probe(GstDeviceProvider*) {
  GList* devices = nullptr;
  for (const auto& kind : kKinds) devices = g_list_append(devices, makeDevice(kind).release());
  return devices;
}

static gboolean orbelle_test_provider_start(GstDeviceProvider* provider) {
  {
    // The lock covers only the recording of the pointer; the devices are announced after it is
    // released, so the mutex is not held while GStreamer posts its messages.
    std::lock_guard lock(providerMutex);
    theProvider = provider;
    g_object_add_weak_pointer(G_OBJECT(provider), reinterpret_cast<gpointer*>(&theProvider));
  }
  for (const auto& kind : kKinds) gst_device_provider_device_add(provider, makeDevice(kind).get());
  return TRUE;
}

static void orbelle_test_provider_stop(GstDeviceProvider* provider) {
  std::lock_guard lock(providerMutex);
  // Stopping a provider other than the recorded one leaves the record alone.
  if (theProvider == provider) {
    // Unregister before clearing: otherwise this provider's later end would write null over
    // whatever the pointer held by then.
    g_object_remove_weak_pointer(G_OBJECT(provider), reinterpret_cast<gpointer*>(&theProvider));
    theProvider = nullptr;
  }
}

static void orbelle_test_provider_class_init(OrbelleTestProviderClass* klass) {
  auto* provider = GST_DEVICE_PROVIDER_CLASS(klass);
  provider->probe = orbelle_test_provider_probe;
  provider->start = orbelle_test_provider_start;
  provider->stop = orbelle_test_provider_stop;
  gst_device_provider_class_set_static_metadata(provider, "ORBELLE test sources",
                                                "Source/Audio/Video",
                                                "A moving test picture and a test tone", "ORBELLE");
}

static void orbelle_test_provider_init(OrbelleTestProvider*) {}

namespace orbelle::testsources {

// Only the exact text "1" counts; unset, "0", "true" and "10" all give false.
bool requested() {
  const char* value = std::getenv("ORBELLE_TEST_SOURCES");
  return value && std::strcmp(value, "1") == 0;
}

// GStreamer must be initialised first. A failure is only logged, and the program goes on without
// the test devices.
void registerProvider() {
  if (!gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "orbelletestsources",
                                  "ORBELLE's built-in test sources", pluginInit, "1.4",
                                  "Proprietary", "orbelle", "ORBELLE", "built in"))
    logLine("Unable to register the test sources with GStreamer");
}

namespace {

// A new reference to the attached test device of that name, null if none.
gst::DevicePtr attachedDevice(GstDeviceProvider* provider, std::string_view name) {
  // A started provider lists what is currently added, so a detached device is not found here.
  gst::DeviceList devices(gst_device_provider_get_devices(provider));
  for (GList* l = devices.get(); l; l = l->next) {
    auto* device = GST_DEVICE(l->data);
    if (gst::take(gst_device_get_display_name(device)) == name) return gst::ref(device);
  }
  return nullptr;
}

// Taking the reference under the lock keeps a concurrent stop from clearing the pointer between
// the read and the ref. Callers then work without the mutex and must check for null.
gst::ObjectPtr<GstDeviceProvider> startedProvider() {
  std::lock_guard lock(providerMutex);
  return gst::ref(theProvider);
}

}  // namespace

// Withdraws the device from the provider's list, as an unplugging would. An element already made
// from it is not touched here. A second call for the same name returns false.
bool detach(std::string_view displayName) {
  auto provider = startedProvider();
  if (!provider || !kindNamed(displayName)) return false;
  gst::DevicePtr device = attachedDevice(provider.get(), displayName);
  if (!device) return false;
  gst_device_provider_device_remove(provider.get(), device.get());
  return true;
}

// Adds a new device object with the same name and id, so pointers to the removed one do not match
// it. After a detach the first call returns true and the next false, which prevents duplicates.
bool attach(std::string_view displayName) {
  auto provider = startedProvider();
  const SourceKind* kind = kindNamed(displayName);
  if (!provider || !kind || attachedDevice(provider.get(), displayName)) return false;
  gst_device_provider_device_add(provider.get(), makeDevice(*kind).get());
  return true;
}

}  // namespace orbelle::testsources
