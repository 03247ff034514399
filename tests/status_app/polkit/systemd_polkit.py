'''The service manager for python3-dbusmock as far as the status application uses it, asking polkit
before it starts or stops a unit for a caller, as the real one does: action
"org.freedesktop.systemd1.manage-units" with the details "unit" and "verb"; a challenge it cannot put
to anyone is "Interactive authentication required.", a refusal "Access denied".
'''
import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.next_job = 1
    mock.units = {}
    mock.jobs = []
    mock.AddProperties(MAIN_IFACE, {'Version': 'v252'})


def unit_path(name):
    return '/org/freedesktop/systemd1/unit/' + name.replace('.', '_2e').replace('-', '_2d')


def authorize(self, sender, name, verb):
    bus = self.connection
    authority = dbus.Interface(bus.get_object('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority'),
                               'org.freedesktop.PolicyKit1.Authority')
    subject = ('system-bus-name', {'name': dbus.String(sender, variant_level=1)})
    allowed, challenge, _ = authority.CheckAuthorization(
        subject, 'org.freedesktop.systemd1.manage-units', {'unit': name, 'verb': verb}, dbus.UInt32(1), '')
    if allowed:
        return
    if challenge:
        raise dbus.exceptions.DBusException('Interactive authentication required.',
                                            name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')
    raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')


def job(self, name, state):
    number = self.next_job
    self.next_job += 1
    path = '/org/freedesktop/systemd1/job/%d' % number
    unit = mockobject.objects[self.units[name]]
    unit.UpdateProperties(UNIT_IFACE, {'ActiveState': state})
    GLib.idle_add(lambda: self.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss', [number, path, name, 'done']) and False)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o', sender_keyword='sender')
def StartUnit(self, name, _mode, sender=None):
    name = str(name)
    if name not in self.units:
        raise dbus.exceptions.DBusException('Unit %s not found.' % name,
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    self.jobs.append('StartUnit ' + name)
    authorize(self, sender, name, 'start')
    return job(self, name, 'active')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o', sender_keyword='sender')
def StopUnit(self, name, _mode, sender=None):
    name = str(name)
    self.jobs.append('StopUnit ' + name)
    authorize(self, sender, name, 'stop')
    return job(self, name, 'inactive')


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    name = str(name)
    if name not in self.units:
        raise dbus.exceptions.DBusException('Unit %s not found.' % name, name='org.freedesktop.systemd1.NoSuchUnit')
    return dbus.ObjectPath(self.units[name])


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Subscribe(self):
    pass


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def AddUnit(self, name, state):
    path = unit_path(str(name))
    self.units[str(name)] = path
    self.AddObject(path, UNIT_IFACE, {'Id': name, 'LoadState': 'loaded', 'ActiveState': state}, [])


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetUnitState(self, name, state):
    mockobject.objects[self.units[str(name)]].UpdateProperties(UNIT_IFACE, {'ActiveState': str(state)})


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetJobs(self):
    return self.jobs
