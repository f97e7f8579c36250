// The kubelet decodes by field number, so these bytes are written out by hand
// from the published API rather than produced by the code under test.
#include <string>

#include <gtest/gtest.h>

#include "api.pb.h"

namespace {

// Builds raw message bytes. A field starts with the tag (number << 3) | wire type: 0x0a is field 1
// with a length after it, 0x10 is field 2 with a plain varint. Numbers below 16 and lengths below
// 128 take one byte each, which holds for every field here.
std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

std::string Text(const std::string& s) { return s; }

TEST(ApiWire, RegisterRequestEncodesFieldsOneToThreeAndOmitsUnsetOptions) {
  v1beta1::RegisterRequest r;
  r.set_version("v1beta1");
  r.set_endpoint("c.sock");
  r.set_resource_name("a/gpu");
  // The lengths 7, 6 and 5 count the text that follows each. The unset options message adds no
  // bytes at all, not even an empty field 4.
  std::string want = Bytes({0x0a, 7}) + Text("v1beta1") + Bytes({0x12, 6}) +
                     Text("c.sock") + Bytes({0x1a, 5}) + Text("a/gpu");
  EXPECT_EQ(r.SerializeAsString(), want);
}

TEST(ApiWire, RegisterRequestOptionsIsFieldFour) {
  v1beta1::RegisterRequest r;
  r.mutable_options()->set_get_preferred_allocation_available(true);
  // 0x22 is (4 << 3) | 2, then two bytes of payload: field 2 as a varint, value 1. The other flag
  // stays false and is left out.
  EXPECT_EQ(r.SerializeAsString(), Bytes({0x22, 2, 0x10, 1}));
}

TEST(ApiWire, ContainerAllocateResponseWithOneEnvAndOneMount) {
  v1beta1::ContainerAllocateResponse r;
  (*r.mutable_envs())["A"] = "1";
  auto* m = r.add_mounts();
  m->set_container_path("/c");
  m->set_host_path("/h");
  m->set_read_only(true);
  // A map entry travels as a nested message with the key in field 1 and the value in field 2, so
  // "A" to "1" takes 3 + 3 = 6 bytes. The mount takes 4 + 4 + 2 = 10. A single entry keeps the
  // expected bytes independent of map order.
  std::string want = Bytes({0x0a, 6, 0x0a, 1, 'A', 0x12, 1, '1'}) +
                     Bytes({0x12, 10, 0x0a, 2, '/', 'c', 0x12, 2, '/', 'h',
                            0x18, 1});
  EXPECT_EQ(r.SerializeAsString(), want);
}

TEST(ApiWire, ContainerAllocateResponseDeviceSpecAndAnnotations) {
  v1beta1::ContainerAllocateResponse r;
  auto* d = r.add_devices();
  d->set_container_path("/c");
  d->set_host_path("/h");
  d->set_permissions("r");
  (*r.mutable_annotations())["k"] = "v";
  // The device spec is 4 + 4 + 3 = 11 bytes. Annotations are a map like envs, but in field 4,
  // hence 0x22.
  std::string want = Bytes({0x1a, 11, 0x0a, 2, '/', 'c', 0x12, 2, '/', 'h',
                            0x1a, 1, 'r'}) +
                     Bytes({0x22, 6, 0x0a, 1, 'k', 0x12, 1, 'v'});
  EXPECT_EQ(r.SerializeAsString(), want);
}

TEST(ApiWire, ListAndWatchResponseCarriesDevicesWithTopology) {
  v1beta1::ListAndWatchResponse r;
  auto* d = r.add_devices();
  d->set_id("x");
  d->set_health("Healthy");
  d->mutable_topology()->add_nodes()->set_id(1);
  // Device: ID(1) "x", health(2) "Healthy", topology(3) { nodes(1) { ID(1) 1 } }
  std::string device = Bytes({0x0a, 1, 'x', 0x12, 7}) + Text("Healthy") +
                       Bytes({0x1a, 4, 0x0a, 2, 0x08, 1});
  // The device comes to 5 + 7 + 6 = 18 bytes. Writing its length as one byte holds up to 127; a
  // longer device would need a two-byte varint.
  EXPECT_EQ(r.SerializeAsString(),
            Bytes({0x0a, static_cast<unsigned char>(device.size())}) + device);
}

TEST(ApiWire, DevicePluginOptionsFlags) {
  v1beta1::DevicePluginOptions o;
  o.set_pre_start_required(true);
  o.set_get_preferred_allocation_available(true);
  EXPECT_EQ(o.SerializeAsString(), Bytes({0x08, 1, 0x10, 1}));
}

TEST(ApiWire, DecodesAllocateRequestFromTheKubelet) {
  // container_requests(1) { devices_ids(1) "a", devices_ids(1) "b" }, { }
  std::string wire =
      Bytes({0x0a, 6, 0x0a, 1, 'a', 0x0a, 1, 'b'}) + Bytes({0x0a, 0});
  v1beta1::AllocateRequest r;
  ASSERT_TRUE(r.ParseFromString(wire));
  // The second request is just a tag and length 0, yet it must count as an element. ASSERT ends
  // the test here if it does not, before the indexed reads below.
  ASSERT_EQ(r.container_requests_size(), 2);
  EXPECT_EQ(r.container_requests(0).devices_ids_size(), 2);
  EXPECT_EQ(r.container_requests(0).devices_ids(1), "b");
  EXPECT_EQ(r.container_requests(1).devices_ids_size(), 0);
}

TEST(ApiWire, DecodesPreferredAllocationRequestAndSkipsUnknownFields) {
  // available(1) "a", must_include(2) "b", allocation_size(3) 2, and an
  // unknown field 9 that a newer kubelet might add.
  std::string container = Bytes({0x0a, 1, 'a', 0x12, 1, 'b', 0x18, 2,
                                 0x4a, 1, 'z'});
  std::string wire =
      Bytes({0x0a, static_cast<unsigned char>(container.size())}) + container;
  v1beta1::PreferredAllocationRequest r;
  // Tag 0x4a is (9 << 3) | 2, so the parser can step over the unknown field by its length, and
  // parsing must still succeed.
  ASSERT_TRUE(r.ParseFromString(wire));
  ASSERT_EQ(r.container_requests_size(), 1);
  const auto& c = r.container_requests(0);
  EXPECT_EQ(c.available_deviceids(0), "a");
  EXPECT_EQ(c.must_include_deviceids(0), "b");
  EXPECT_EQ(c.allocation_size(), 2);
}

TEST(ApiWire, PreferredAllocationResponseAndPreStartRequest) {
  v1beta1::PreferredAllocationResponse p;
  p.add_container_responses()->add_deviceids("d");
  // The response wraps its IDs in a message per container, 3 bytes here, while the request below
  // holds them directly.
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0a, 3, 0x0a, 1, 'd'}));
  v1beta1::PreStartContainerRequest s;
  s.add_devices_ids("d");
  EXPECT_EQ(s.SerializeAsString(), Bytes({0x0a, 1, 'd'}));
}

}  // namespace
