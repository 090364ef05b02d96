// Placeholder until the page build exists: marks that the bundle ran.
document.documentElement.dataset.bundle = 'loaded';
