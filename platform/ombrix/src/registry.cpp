/*
 * Maps paths to objects it does not own and tells the transport when one comes or goes. An
 * object's own path marks it as registered, so it is set and cleared together with the map entry.
 * The global helper turns short names into full paths and passes objects on to the installed
 * registry.
 */
#include "ombrix/registry.h"

namespace ombrix {

API_Registry::API_Registry(std::unique_ptr<RegistryTransport> transport)
    : transport_(std::move(transport)) {}

// The objects may live on, so their paths are cleared and they can be registered again elsewhere.
API_Registry::~API_Registry() {
    for (auto& [path, object] : objects_) {
        if (transport_) {
            transport_->object_removed(*object);
        }
        object->registry_.reset();
        object->path_ = ObjectPath();
    }
}

void API_Registry::add_object(Object& object, const ObjectPath& path) {
    if (!object.path_.empty()) {
        throw invalid_argument("Object is registered already at '" + object.path_.str() + "'");
    }
    if (path.empty()) {
        throw invalid_argument("String is not a valid ObjectPath");
    }
    if (objects_.count(path.str()) != 0) {
        throw invalid_argument("Object path '" + path.str() + "' is in use");
    }
    // Set before the transport is called, because the transport reads the path from the object;
    // taken back if it throws.
    object.path_ = path;
    if (transport_) {
        try {
            transport_->object_added(object);
        } catch (...) {
            object.path_ = ObjectPath();
            throw;
        }
    }
    objects_.emplace(path.str(), &object);
    // Needs the registry to be owned by a shared_ptr; otherwise this stays empty and the object's
    // destructor cannot unregister.
    object.registry_ = weak_from_this();
}

void API_Registry::remove_object(Object& object) {
    const auto it = objects_.find(object.path_.str());
    // An unregistered object has an empty path, which is not in the map. The pointer comparison
    // protects another object that has the same path here.
    if (it == objects_.end() || it->second != &object) {
        return;
    }
    if (transport_) {
        transport_->object_removed(object);
    }
    objects_.erase(it);
    object.registry_.reset();
    object.path_ = ObjectPath();
}

Object* API_Registry::find_object(std::string_view path) const {
    const auto it = objects_.find(path);
    return it == objects_.end() ? nullptr : it->second;
}

namespace {

OmbrixHelper& helper() {
    static OmbrixHelper h;
    return h;
}

}  // namespace

const OmbrixHelper& OmbrixHelper::global_helper() {
    return helper();
}

// With base "/a", "x" gives "/a/x" and "/x" stays "/x"; with base "/", "x" gives "/x" and not
// "//x". Without a base, the name must be a full path, or ObjectPath throws.
ObjectPath OmbrixHelper::object_path(std::string_view name) const {
    std::string path;
    if (name.starts_with('/')) {
        path = name;
    } else if (base_.str() == "/") {
        path = "/" + std::string(name);
    } else if (!base_.empty()) {
        path = base_.str() + "/" + std::string(name);
    } else {
        path = name;
    }
    return ObjectPath(std::move(path));
}

void OmbrixHelper::add_object(Object& object, std::string_view name) const {
    const ObjectPath path = object_path(name);
    const std::shared_ptr<API_Registry> reg = registry_.lock();
    common::ombrix_hard_assert(reg != nullptr, "reg");
    reg->add_object(object, path);
}

// Held weakly, so the global helper does not keep the registry alive.
void install_global_helper(std::weak_ptr<API_Registry> registry, ObjectPath base) {
    helper().registry_ = std::move(registry);
    helper().base_ = std::move(base);
}

}  // namespace ombrix
