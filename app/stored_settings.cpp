/*
 * Reads and writes the per-user settings through a QSettings object that the caller opens with
 * open() and must keep alive, because StoredSettings holds only a reference to it. The getters
 * supply a default when a key is missing or, for the kit's choices, when fromRawValue gives none.
 * The choice setters store rawValue() as text, which the choice template turns back into the
 * value. saved() and restore() capture and put back the keys a Save writes, so a cancelled Save
 * can be undone.
 */
#include "stored_settings.hpp"

#include <QStringList>

#include "byte_view.hpp"
#include "common/constants.hpp"

namespace quillo {
namespace {

// The keys a Save writes.
const QStringList& saveKeys() {
  // didShowWelcome is absent from this list, so a snapshot neither records nor restores it.
  static const QStringList keys = {
      StoredSettings::Key::authorizedBuild, StoredSettings::Key::authorizedOrigin, StoredSettings::Key::origin,
      StoredSettings::Key::destination,     StoredSettings::Key::displayModel,     StoredSettings::Key::printer,
      StoredSettings::Key::maxPages,        StoredSettings::Key::automatic,        StoredSettings::Key::displayPhotos,
      StoredSettings::Key::displayLayout,   StoredSettings::Key::notifyOnDelivery};
  // Both saved() and restore() iterate this list, not the snapshot's own keys.
  return keys;
}

// A stored raw value of one of the kit's choices, or none when missing or unknown.
template <class Choice>
std::optional<Choice> choice(const QSettings& file, const QString& key) {
  const QByteArray raw = file.value(key).toString().toUtf8();
  // A missing key reads as an empty string. Whatever fromRawValue does not recognise falls back to
  // the caller's default.
  return Choice::fromRawValue(byteView(raw));
}

std::optional<QString> stored(const QSettings& file, const QString& key) {
  const QVariant value = file.value(key);
  // A missing key gives none. A stored empty string stays empty, so an empty origin does not fall
  // back to the default.
  return value.isValid() ? std::optional<QString>(value.toString()) : std::nullopt;
}

}  // namespace

std::unique_ptr<QSettings> StoredSettings::open() {
  // The caller owns the returned object and must keep it alive for as long as any StoredSettings
  // refers to it.
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quillo"),
                                     QStringLiteral("QuilloBar"));
}

QString StoredSettings::origin() const {
  return stored(file_, Key::origin).value_or(QString::fromUtf8(constants::default_origin));
}

DeliveryDestination StoredSettings::destination() const {
  return choice<DeliveryDestination>(file_, Key::destination).value_or(DeliveryDestination::printer);
}

DisplayModel StoredSettings::model() const {
  return choice<DisplayModel>(file_, Key::displayModel).value_or(DisplayModel::og);
}

DisplayPhotos StoredSettings::photos() const {
  return choice<DisplayPhotos>(file_, Key::displayPhotos).value_or(DisplayPhotos::dithered);
}

DisplayLayout StoredSettings::layout() const {
  return choice<DisplayLayout>(file_, Key::displayLayout).value_or(DisplayLayout::whole);
}

QString StoredSettings::printer() const { return file_.value(Key::printer).toString(); }

int StoredSettings::pageLimit() const {
  bool ok = false;
  const int pages = file_.value(Key::maxPages).toInt(&ok);
  // A value outside 1 to 4, or one that is not a number, reads as 3. For example, "7" gives 3 and
  // "2" gives 2.
  return ok && pages >= 1 && pages <= 4 ? pages : 3;
}

bool StoredSettings::automatic() const { return file_.value(Key::automatic).toBool(); }

bool StoredSettings::notifyOnDelivery() const { return file_.value(Key::notifyOnDelivery).toBool(); }

bool StoredSettings::didShowWelcome() const { return file_.value(Key::didShowWelcome).toBool(); }

std::optional<QString> StoredSettings::authorizedBuild() const {
  if (!file_.contains(Key::authorizedBuild)) return std::nullopt;
  return file_.value(Key::authorizedBuild).toString();
}

std::optional<QString> StoredSettings::authorizedOrigin() const { return stored(file_, Key::authorizedOrigin); }

void StoredSettings::setOrigin(const QString& origin) { file_.setValue(Key::origin, origin); }

void StoredSettings::setDestination(DeliveryDestination destination) {
  file_.setValue(Key::destination, QString::fromUtf8(destination.rawValue()));
}

void StoredSettings::setModel(DisplayModel model) {
  file_.setValue(Key::displayModel, QString::fromUtf8(model.rawValue()));
}

void StoredSettings::setPhotos(DisplayPhotos photos) {
  file_.setValue(Key::displayPhotos, QString::fromUtf8(photos.rawValue()));
}

void StoredSettings::setLayout(DisplayLayout layout) {
  file_.setValue(Key::displayLayout, QString::fromUtf8(layout.rawValue()));
}

void StoredSettings::setPrinter(const QString& printer) { file_.setValue(Key::printer, printer); }

// The value is stored unchecked; pageLimit() falls back to 3 for out-of-range values on reading.
void StoredSettings::setPageLimit(int pages) { file_.setValue(Key::maxPages, pages); }

void StoredSettings::setAutomatic(bool automatic) { file_.setValue(Key::automatic, automatic); }

void StoredSettings::setNotifyOnDelivery(bool notify) { file_.setValue(Key::notifyOnDelivery, notify); }

// Nothing sets this key back to false, and a Save's restore() leaves it alone.
void StoredSettings::setDidShowWelcome() { file_.setValue(Key::didShowWelcome, true); }

void StoredSettings::setAuthorized(const QString& build, const QString& origin) {
  file_.setValue(Key::authorizedBuild, build);
  file_.setValue(Key::authorizedOrigin, origin);
}

StoredSettings::Snapshot StoredSettings::saved() const {
  Snapshot snapshot;
  // A missing key is recorded as an invalid QVariant, which restore() reads as "remove".
  for (const QString& key : saveKeys()) snapshot.values.insert(key, file_.value(key));
  return snapshot;
}

void StoredSettings::restore(const Snapshot& snapshot) {
  for (const QString& key : saveKeys()) {
    // An invalid value means the key was missing when the snapshot was taken, so it is removed
    // rather than written as empty.
    if (const QVariant& value = snapshot.values.value(key); value.isValid())
      file_.setValue(key, value);
    else
      file_.remove(key);
  }
}

}  // namespace quillo
