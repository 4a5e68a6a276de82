#pragma once
// The updater's operations report failure as false plus an optional error text.

#include <QString>

namespace kavo::updater {

inline void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

}  // namespace kavo::updater
