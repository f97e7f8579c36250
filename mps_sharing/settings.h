#ifndef MPS_SHARING_SETTINGS_H_
#define MPS_SHARING_SETTINGS_H_

#include <cstdint>

// The constants that shape what corlane tells the kubelet. None is read from
// outside: the plugin takes no options.
namespace mps_sharing {

// The kubelet's registration socket.
inline constexpr char kKubeletSocket[] = "/var/lib/kubelet/device-plugins/kubelet.sock";

// corlane's own socket, and the name it is registered under: the kubelet
// looks the endpoint up inside its folder.
inline constexpr char kPluginSocket[] = "/var/lib/kubelet/device-plugins/corlane.sock";
inline constexpr char kPluginEndpoint[] = "corlane.sock";

// The extended resource that pods ask for.
inline constexpr char gpuResourceName[] = "corlane.example/gpu";

// Prefixes of the virtual device IDs, in a domain of their own.
inline constexpr char computeResourceName[] = "mps.corlane.example/vcore";
inline constexpr char memResourceName[] = "mps.corlane.example/vmemory";

// The memory that the memory partition size divides into devices.
inline constexpr int64_t gpuMemoryAvailable = 16384;

}  // namespace mps_sharing

#endif  // MPS_SHARING_SETTINGS_H_
