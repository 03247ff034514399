'''A polkit authority for python3-dbusmock that decides by the rules files it is given, evaluated
with node (evaluate_rules.js), and answers an undecided action as its policy's default for an
active local session ("auth_admin" for the service manager's units: a challenge, which nobody can
answer here). The subject's session is set by the test (SetSession). Every check is kept (GetChecks).

Parameters: {"rules": [paths], "node": path, "evaluator": path}.
'''
import json
import subprocess

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PolicyKit1'
MAIN_OBJ = '/org/freedesktop/PolicyKit1/Authority'
MAIN_IFACE = 'org.freedesktop.PolicyKit1.Authority'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'BackendName': 'rules', 'BackendVersion': '0.1', 'BackendFeatures': dbus.UInt32(1, variant_level=1),
    }, signature='sv'))
    mock.rules = list(parameters.get('rules', []))
    mock.node = parameters.get('node', '/usr/bin/node')
    mock.evaluator = parameters['evaluator']
    mock.session = {'active': True, 'local': True, 'user': 'nobody'}
    mock.checks = []


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})sa{ss}us', out_signature='(bba{ss})')
def CheckAuthorization(self, subject, action_id, details, flags, _cancellation_id):
    case = {'action': str(action_id), 'details': {str(k): str(v) for k, v in details.items()},
            'subject': dict(self.session)}
    out = subprocess.run([self.node, self.evaluator] + self.rules, input=json.dumps([case]),
                         capture_output=True, text=True, timeout=30, check=True)
    decided = json.loads(out.stdout)[0]
    result = decided if decided is not None else 'auth_admin'
    self.checks.append(json.dumps({'subject_kind': str(subject[0]), 'action': case['action'],
                                   'details': case['details'], 'flags': int(flags), 'result': result}))
    return (result == 'yes', result.startswith('auth'), dbus.Dictionary({}, signature='ss'))


@dbus.service.method(MOCK_IFACE, in_signature='bb', out_signature='')
def SetSession(self, active, local):
    self.session = dict(self.session, active=bool(active), local=bool(local))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetChecks(self):
    return self.checks
