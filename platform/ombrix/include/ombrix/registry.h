#pragma once

// The registry of API objects and how blocks reach it. The host makes the registry
// (with the transport that serves it) and installs it with ombrix::host::install; blocks
// register their objects through OmbrixHelper::global_helper().

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/object.h"
#include "ombrix/object_path.h"

namespace ombrix {

// Serves registered objects somewhere (the D-Bus transport).
class RegistryTransport {
  public:
    virtual ~RegistryTransport() = default;
    // Throws when the object cannot be served; it is then not registered.
    virtual void object_added(Object& object) = 0;
    virtual void object_removed(Object& object) = 0;
};

class API_Registry : public std::enable_shared_from_this<API_Registry> {
  public:
    // Without a transport the objects are kept but served nowhere.
    explicit API_Registry(std::unique_ptr<RegistryTransport> transport = nullptr);
    ~API_Registry();
    API_Registry(const API_Registry&) = delete;
    API_Registry& operator=(const API_Registry&) = delete;

    // Raises invalid_argument when the object is registered already or the path is taken.
    // The registry must be owned by a shared_ptr.
    void add_object(Object& object, const ObjectPath& path);
    void remove_object(Object& object);
    Object* find_object(std::string_view path) const;
    std::size_t size() const { return objects_.size(); }
    // The registered objects by path, for a host that lists what is served.
    std::vector<const Object*> objects() const {
        std::vector<const Object*> out;
        for (const auto& [path, object] : objects_) {
            out.push_back(object);
        }
        return out;
    }

  private:
    std::unique_ptr<RegistryTransport> transport_;
    std::map<std::string, Object*, std::less<>> objects_;
};

class OmbrixHelper {
  public:
    static const OmbrixHelper& global_helper();

    std::weak_ptr<API_Registry> registry() const { return registry_; }
    const ObjectPath& base_path() const { return base_; }

    // A name starting with "/" is the path; otherwise base "/" name when the base is not
    // empty, else the name. Raises invalid_argument ("String is not a valid ObjectPath").
    ObjectPath object_path(std::string_view name) const;
    // Registers at object_path(name); the registry must exist (internal_error
    // "Assertion failed: reg").
    void add_object(Object& object, std::string_view name) const;

  private:
    friend void install_global_helper(std::weak_ptr<API_Registry>, ObjectPath);
    std::weak_ptr<API_Registry> registry_;
    ObjectPath base_;
};

// Host side: what global_helper() yields from now on. The caller keeps the registry alive.
void install_global_helper(std::weak_ptr<API_Registry> registry, ObjectPath base);

}  // namespace ombrix
