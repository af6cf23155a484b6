#pragma once
// The application's stored settings ("user defaults"): one INI file per user, written by the
// settings window, the launch sequence and the configure mode. Every key, what it reads as when
// it is missing, and the file itself are defined here.

#include <QHash>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include "kit/display_model.hpp"

namespace quillo {

class StoredSettings {
 public:
  // The keys, as they stand in the file.
  struct Key {
    static inline const QString origin = QStringLiteral("origin");
    static inline const QString destination = QStringLiteral("destination");
    static inline const QString displayModel = QStringLiteral("displayModel");
    static inline const QString displayPhotos = QStringLiteral("displayPhotos");
    static inline const QString displayLayout = QStringLiteral("displayLayout");
    static inline const QString printer = QStringLiteral("printer");
    static inline const QString maxPages = QStringLiteral("maxPages");
    static inline const QString automatic = QStringLiteral("automatic");
    static inline const QString notifyOnDelivery = QStringLiteral("notifyOnDelivery");
    // The build and the service origin the stored key was last saved or unlocked for.
    static inline const QString authorizedBuild = QStringLiteral("authorizedBuild");
    static inline const QString authorizedOrigin = QStringLiteral("authorizedOrigin");
    // The settings window has opened once by itself.
    static inline const QString didShowWelcome = QStringLiteral("didShowWelcome");
  };

  // This user's settings file: QSettings("Quillo", "QuilloBar"), INI format.
  static std::unique_ptr<QSettings> open();

  explicit StoredSettings(QSettings& file) : file_(file) {}

  // The values with their defaults.
  QString origin() const;                   // else the default service origin
  DeliveryDestination destination() const;  // else printer
  DisplayModel model() const;               // else og
  DisplayPhotos photos() const;             // else dithered: photographs read from the first frame
  DisplayLayout layout() const;             // else whole
  QString printer() const;                  // else empty
  int pageLimit() const;                    // when 1 to 4, else 3
  bool automatic() const;                   // else false
  bool notifyOnDelivery() const;            // else false
  bool didShowWelcome() const;              // else false
  std::optional<QString> authorizedBuild() const;
  std::optional<QString> authorizedOrigin() const;

  // Written to the file object; QSettings::sync() puts them on disk.
  void setOrigin(const QString& origin);
  void setDestination(DeliveryDestination destination);
  void setModel(DisplayModel model);
  void setPhotos(DisplayPhotos photos);
  void setLayout(DisplayLayout layout);
  void setPrinter(const QString& printer);
  void setPageLimit(int pages);
  void setAutomatic(bool automatic);
  void setNotifyOnDelivery(bool notify);
  void setDidShowWelcome();
  // The key was saved or unlocked by `build` for the service at `origin`.
  void setAuthorized(const QString& build, const QString& origin);

  // The values a Save writes, as they are now; restore() puts them back, removing those that
  // were missing.
  struct Snapshot {
    QHash<QString, QVariant> values;
  };
  Snapshot saved() const;
  void restore(const Snapshot& snapshot);

 private:
  QSettings& file_;
};

}  // namespace quillo
