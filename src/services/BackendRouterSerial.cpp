// The device's USB CDC serial port: opened on activation, read only, every arrival passed to the
// page as a "cdcRx" event of the activated device.
#include "services/BackendRouter.h"

#include "services/RouterHost.h"

#include <QDebug>
#include <QSerialPort>

namespace kavo::services {

void BackendRouter::ensureCdcOpen(const QString& portName) {
    if (portName.isEmpty()) return;
    if (serialPort_ && serialPort_->isOpen() && serialPortName_ == portName) return;
    if (!serialPort_) {
        serialPort_ = new QSerialPort(this);
        connect(serialPort_, &QSerialPort::readyRead, this, &BackendRouter::onCdcReadyRead);
        connect(serialPort_, &QSerialPort::errorOccurred, this,
                [this](QSerialPort::SerialPortError error) { onCdcError(int(error)); });
    }
    if (serialPort_->isOpen()) serialPort_->close();

    serialPortName_ = portName;
    serialPort_->setPortName(portName);
    serialPort_->setBaudRate(QSerialPort::Baud115200, QSerialPort::AllDirections);
    serialPort_->setDataBits(QSerialPort::Data8);
    serialPort_->setParity(QSerialPort::NoParity);
    serialPort_->setStopBits(QSerialPort::OneStop);
    serialPort_->setFlowControl(QSerialPort::NoFlowControl);

    // The agent never writes to the device controller, so the port is opened for reading only.
    if (serialPort_->open(QIODevice::ReadOnly)) {
        qDebug() << "[CDC] opened" << portName;
        if (host_) host_->emitEvent(serialDeviceId_, "mcu", "cdcOpened", {{"comPort", portName}});
        return;
    }
    const QString err = serialPort_->errorString();
    qDebug() << "[CDC] open failed" << portName << err;
    if (host_) host_->emitEvent(serialDeviceId_, "mcu", "cdcOpenFailed", {{"comPort", portName}, {"err", err}});
}

void BackendRouter::onCdcReadyRead() {
    if (!serialPort_ || !host_) return;
    const QByteArray bytes = serialPort_->readAll();
    host_->emitEvent(serialDeviceId_, "mcu", "cdcRx", {{"raw", QString::fromUtf8(bytes)}});
}

// A port whose device went away is closed, so the device's next activation opens it again
// instead of finding it "already open" on a dead handle. A vanished terminal reports itself as
// a failed read (it would do so on every turn of the event loop), a removed USB device as a
// lost resource.
void BackendRouter::onCdcError(int error) {
    if (!serialPort_ || !serialPort_->isOpen()) return;
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError) return;
    qDebug() << "[CDC] port lost, closed" << serialPortName_ << serialPort_->errorString();
    serialPort_->close();
}

}  // namespace kavo::services
