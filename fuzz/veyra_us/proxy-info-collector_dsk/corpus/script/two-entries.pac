function FindProxyForURL(url, host) {
  return "PROXY a.example:8080; PROXY 10.0.0.5:3128; DIRECT";
}
