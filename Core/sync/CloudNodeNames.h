#pragma once
// What the cloud comparison asks of a node's name and parent id, before it builds a local path.

#include <QString>

namespace CloudNode {

// A name the service may give that cannot be one component of a path on this disk.
inline bool UsableName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

inline bool IsRootId(const QString& id) {
    return id.isEmpty() || id == QLatin1String("0");
}

} // namespace CloudNode
