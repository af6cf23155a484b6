/*
 * Defines the model's constructor, which only passes the parent to QObject.
 */
#include "settings_model.hpp"

namespace quillo {

SettingsModel::SettingsModel(QObject* parent) : QObject(parent) {}

}  // namespace quillo
